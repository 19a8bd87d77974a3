// Loading a Qwen3-ASR model file: what a loaded model carries, and every fault the loader refuses.

#include "log_capture.h"
#include "support.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <functional>

namespace qwen3_asr_test {
namespace {

using murmex_test::LogCapture;
using test_support::GgufWriter;

// Each test writes a small model file, loads it, and looks at the result or the refusal. A plain
// file must give the expected capabilities, token ids, defaults and front end; edited files then
// show which keys override defaults and how the context length limits the audio. The last test is
// a table of single faults, each of which must fail the load with the same status and its own
// error message.
TEST(Qwen3AsrLoad, SmallModelCarriesCapabilitiesIdsAndFrontEnd) {
    const ModelFile file(SmallModel{});
    const Model model = load(file.path());
    ASSERT_TRUE(model);
    const qa::QwenAsrModel & m = inner(model);
    EXPECT_EQ(m.variant, "qwen3-asr");
    // Masking first demands that all three bits are set while leaving other feature bits free.
    EXPECT_EQ(m.features & 0x188u, 0x188u);
    EXPECT_EQ(m.capabilities.native_sample_rate, 16000);
    EXPECT_EQ(m.capabilities.max_timestamp_kind, 0);
    EXPECT_EQ(m.capabilities.supports_translate, 0);
    // 160 x (4096 - 304) x 8000 / 16000
    EXPECT_EQ(m.capabilities.max_audio_ms, 303360);
    // 80 ms is 8 hops of 160 samples, 1280 samples at 16000 Hz.
    EXPECT_DOUBLE_EQ(m.ms_per_audio_token, 80.0);
    EXPECT_EQ(m.eos_id, 1);
    EXPECT_EQ(m.chat_ids.im_start, 2);
    EXPECT_EQ(m.chat_ids.im_end, 3);
    EXPECT_EQ(m.chat_ids.newline, 4);
    EXPECT_EQ(m.chat_ids.assistant, 7);
    // Absent keys take their defaults.
    EXPECT_TRUE(m.hparams.dec_rope_mrope_interleaved);
    EXPECT_TRUE(m.hparams.dec_tie_word_embeddings);
    EXPECT_EQ(m.hparams.pad_mode, "reflect");
    EXPECT_EQ(m.hparams.chunk_length, 0);
    ASSERT_NE(m.frontend, nullptr);
    EXPECT_TRUE(m.frontend->is_usable());
    // The loaded layer has one tensor for gate and up together, hence twice the intermediate
    // width. That is why the two must have the same type in the file, which the refusal table
    // checks.
    for (const qa::DecoderLayer & l : m.weights.dec_layers) {
        ASSERT_NE(l.gate_up, nullptr);
        EXPECT_EQ(l.gate_up->ne[1], 2 * m.hparams.dec_intermediate);
    }
}

TEST(Qwen3AsrLoad, FileKeysOverrideDefaults) {
    SmallModel s;
    // The edit works on the file's writer, so these values reach the loader as ordinary keys of
    // the file.
    s.edit = [](GgufWriter & w) {
        w.set_bool("stt.capability.translate", true);
        w.set_str("stt.variant", "qwen3-asr-1.7b");
        w.set_u32("stt.frontend.chunk_length", 30);
        w.set_str("tokenizer.chat_template", "{{ messages }}");
    };
    const ModelFile file(s);
    const Model model = load(file.path());
    ASSERT_TRUE(model);
    EXPECT_EQ(inner(model).capabilities.supports_translate, 1);
    EXPECT_EQ(inner(model).variant, "qwen3-asr-1.7b");
    EXPECT_EQ(inner(model).hparams.chunk_length, 30);
    EXPECT_EQ(inner(model).chat_template, "{{ messages }}");
}

TEST(Qwen3AsrLoad, AudioLengthLimitFollowsTheContext) {
    struct Case {
        int64_t context, hop, rate, ms;
    };
    // 304 positions are held back from the audio and each one left is worth 80 ms: 305 leaves one,
    // and 65536 leaves 65232, or 5218560 ms. A zero hop or rate gives 0, and so does a product too
    // large for 64 bits, as 2^62 times 2^40 is.
    const Case cases[] = {
        {304, 160, 16000, 0}, {305, 160, 16000, 80}, {65536, 160, 16000, 5218560},
        {305, 0, 16000, 0},   {305, 160, 0, 0},      {int64_t{1} << 62, int64_t{1} << 40, 1, 0},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(qa::max_audio_ms(c.context, c.hop, c.rate), c.ms) << c.context << " " << c.hop;
    }
    // The same limit seen through the loader: with 305 positions the model must report room for
    // one audio token.
    SmallModel s;
    s.max_positions = 305;
    const ModelFile file(s);
    const Model model = load(file.path());
    ASSERT_TRUE(model);
    EXPECT_EQ(inner(model).capabilities.max_audio_ms, 80);
}

TEST(Qwen3AsrLoad, FrontEndTablesAreOptionalButMustBeF32) {
    SmallModel s;
    s.edit = [](GgufWriter & w) { w.add_random_tensor("frontend.window", GGML_TYPE_F32, {400}, 7, 1.0f); };
    EXPECT_EQ(load_status(s), MURMEX_STATUS_OK);
    // Assigning replaces the earlier edit, so this file has no added window and the F16 filterbank
    // is its only fault.
    s.edit = [](GgufWriter & w) {
        w.add_random_tensor("frontend.mel_filterbank", GGML_TYPE_F16, {201, 16}, 7, 1.0f);
    };
    EXPECT_EQ(load_status(s), MURMEX_STATUS_GGUF_LOAD_ERROR);
}

// One row of the refusal table: a label for the failure trace, the change that spoils an otherwise
// good model, and a piece of the error text that must be logged.
struct Refusal {
    const char * what;
    std::function<void(SmallModel &)> change;
    const char * message;
};

// This overwrites the model's edit, so a second call would drop the first. A case that needs two
// key changes must make both in one lambda.
void key(SmallModel & s, std::function<void(GgufWriter &)> edit) {
    s.edit = std::move(edit);
}

// Status alone cannot tell these cases apart, so the message shows that the intended check fired
// and not another one. Each change should therefore break one thing only.
TEST(Qwen3AsrLoad, FaultsAreRefusedWithTheirMessages) {
    const Refusal cases[] = {
        {"interleave off",
         [](SmallModel & s) {
             key(s,
                 [](GgufWriter & w) { w.set_bool("stt.qwen3_asr.decoder.rope_mrope_interleaved", false); });
         },
         "dec_rope_mrope_interleaved=false is not supported"},
        {"untied head",
         [](SmallModel & s) {
             key(s, [](GgufWriter & w) { w.set_bool("stt.qwen3_asr.decoder.tie_word_embeddings", false); });
         },
         "decoder.tie_word_embeddings=false is not supported"},
        {"no newline piece", [](SmallModel & s) { s.omit_pieces = {"\xC4\x8A"}; },
         "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
        {"chunk_length INT32",
         [](SmallModel & s) { key(s, [](GgufWriter & w) { w.set_i32("stt.frontend.chunk_length", 30); }); },
         "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {"encoder width", [](SmallModel & s) { s.enc_heads = 3; },
         "qwen3_asr: encoder d_model (16) not divisible by n_heads (3)"},
        {"kv heads", [](SmallModel & s) { s.kv_heads = 3; },
         "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder act",
         [](SmallModel & s) {
             key(s, [](GgufWriter & w) { w.set_str("stt.qwen3_asr.decoder.hidden_act", "gelu"); });
         },
         "unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder act",
         [](SmallModel & s) {
             key(s, [](GgufWriter & w) { w.set_str("stt.qwen3_asr.encoder.activation", "relu"); });
         },
         "unsupported encoder activation \"relu\" (only gelu)"},
        {"frontend type",
         [](SmallModel & s) { key(s, [](GgufWriter & w) { w.set_str("stt.frontend.type", "fbank"); }); },
         "qwen3_asr: unsupported frontend type \"fbank\""},
        {"mrope sum",
         [](SmallModel & s) {
             // The three sections must share half of the head width, 4 here. Raising t to 3 brings
             // the sum to 5.
             key(s, [](GgufWriter & w) { w.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_t", 3); });
         },
         "mrope_section t+h+w (5) != head_dim/2 (4)"},
        {"output width",
         [](SmallModel & s) {
             // Encoder output takes the place of token embeddings in the decoder, so the two
             // widths must be equal.
             key(s, [](GgufWriter & w) { w.set_u32("stt.qwen3_asr.encoder.output_dim", 16); });
         },
         "enc_output_dim (16) != dec_hidden (32)"},
        {"vocab size",
         [](SmallModel & s) {
             // One more row than the tokenizer has pieces is enough to be refused; the counts must
             // match exactly.
             key(s, [](GgufWriter & w) { w.set_u32("stt.qwen3_asr.decoder.vocab_size", 33); });
         },
         "qwen3_asr: tokenizer vocab (32) != decoder vocab_size (33)"},
        {"negative norm epsilon",
         [](SmallModel & s) {
             key(s, [](GgufWriter & w) { w.set_f32("stt.qwen3_asr.decoder.rms_norm_eps", -1e-6f); });
         },
         "\"stt.qwen3_asr.decoder.rms_norm_eps\" = -1e-06 is outside [0, 1]"},
        {"no eos",
         [](SmallModel & s) {
             // The key is removed after the writer has set it, which makes a missing key out of a
             // complete file.
             key(s, [](GgufWriter & w) { gguf_remove_key(w.context(), "tokenizer.ggml.eos_token_id"); });
         },
         "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        {"missing key",
         [](SmallModel & s) {
             key(s, [](GgufWriter & w) { gguf_remove_key(w.context(), "stt.qwen3_asr.encoder.n_window"); });
         },
         "stt.qwen3_asr.encoder.n_window"},
        {"gate and up differ",
         [](SmallModel & s) {
             // Only up is changed and gate stays F32. The message prints ggml type numbers, 0 for
             // F32 and 1 for F16.
             s.retyped = "dec.blocks.0.ffn.up.weight";
             s.retyped_as = GGML_TYPE_F16;
         },
         "qwen3_asr: ffn gate/up dtype mismatch at layer 0 (0 vs 1)"},
        {"embedding missing", [](SmallModel & s) { s.omit = {"dec.token_embd.weight"}; },
         "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {"encoder tensor missing", [](SmallModel & s) { s.omit = {"enc.blocks.0.attn.q.bias"}; },
         "enc.blocks.0.attn.q.bias"},
        // Ids the graphs look up or feed back must lie inside the embedding table.
        {"audio id",
         [](SmallModel & s) {
             // Ids run from 0 to 31 in this vocabulary, so 32 is the first one outside.
             key(s, [](GgufWriter & w) { w.set_u32("stt.qwen3_asr.audio_token_id", 32); });
         },
         "qwen3_asr: audio_token_id 32 outside the vocabulary (32)"},
        {"audio end id",
         [](SmallModel & s) {
             key(s, [](GgufWriter & w) { w.set_u32("stt.qwen3_asr.audio_end_token_id", 40); });
         },
         "audio_end_token_id 40 outside"},
        {"eos id", [](SmallModel & s) { s.eos = 32; },
         "qwen3_asr: eos_token_id 32 outside the vocabulary (32)"},
        // The chunk buffer is sized by one count and the encoder input by the other.
        {"mel counts",
         [](SmallModel & s) { key(s, [](GgufWriter & w) { w.set_u32("stt.frontend.num_mels", 20); }); },
         "frontend num_mels (20) != encoder num_mel_bins (16)"},
        {"huge count",
         [](SmallModel & s) {
             // 16777217 is one more than 2^24, a value far too large for a window yet still well
             // inside 32 bits.
             key(s, [](GgufWriter & w) { w.set_u32("stt.qwen3_asr.encoder.n_window", (1u << 24) + 1); });
         },
         "\"stt.qwen3_asr.encoder.n_window\" = 16777217 is outside"},
        {"huge optional count",
         [](SmallModel & s) {
             // This fits an unsigned 32-bit key but is above the signed maximum of 2147483647, so
             // it would turn negative if narrowed unchecked.
             key(s, [](GgufWriter & w) { w.set_u32("stt.frontend.n_samples", 4000000000u); });
         },
         "\"stt.frontend.n_samples\" = 4000000000 is above"},
        {"unusable front end",
         [](SmallModel & s) { key(s, [](GgufWriter & w) { w.set_u32("stt.frontend.win_length", 512); }); },
         "qwen3_asr: front end settings unusable"},
    };
    for (const Refusal & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model for each row keeps one fault from leaking into the next.
        SmallModel s;
        c.change(s);
        // The capture starts just before the load, so a message logged by an earlier row cannot
        // satisfy this one.
        LogCapture logs;
        EXPECT_EQ(load_status(s), MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, c.message));
    }
}

} // namespace
} // namespace qwen3_asr_test
