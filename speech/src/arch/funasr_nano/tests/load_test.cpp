// Loading: the keys and their checks, the tensors and theirs, capabilities and sessions.

#include "log_capture.h"
#include "scoped_env.h"
#include "support.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <functional>

namespace funasr_nano_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

// A model written with the default settings must load, and the values derived from its keys are
// compared with hand-worked ones. The later tests change one setting of this same model at a time.
TEST(FunAsrNanoLoad, SmallModelLoadsWithItsCapabilitiesAndContext) {
    const ModelFile file(SmallModel{});
    const Model model = load(file.path());
    ASSERT_TRUE(model);
    const fn::FunAsrNanoModel & m = inner(model);
    EXPECT_EQ(m.variant, "fun-asr-nano-2512");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(MURMEX_ROLE_ASR));
    // Only the bits of 0xa8 are compared, so a model that reports further feature bits still
    // passes.
    EXPECT_EQ(m.features & 0xa8u, 0xa8u);
    EXPECT_EQ(m.capabilities.native_sample_rate, 16000);
    EXPECT_EQ(m.capabilities.max_timestamp_kind, MURMEX_TIMESTAMPS_NONE);
    // (4096 - 304) x 8 x 160 x 6 x 1000 / 16000.
    EXPECT_EQ(m.capabilities.max_audio_ms, 3792 * 480);
    EXPECT_TRUE(m.lm.present);
    EXPECT_EQ(m.lm.context_tokens, 4096);
    // One audio token stands for 8 x 160 x 6 = 7680 samples, which is 480 ms at 16000 Hz; the
    // audio limit above is this figure times the 3792 positions left for audio.
    EXPECT_DOUBLE_EQ(m.lm.ms_per_audio_token, 480.0);
    EXPECT_EQ(m.lm.kv_elements_per_token, 2 * 1 * 1 * 8);
    EXPECT_EQ(m.hparams.eos_id, 0);
    EXPECT_EQ(m.hparams.tokenizer_size, m.hparams.vocab_size);
    EXPECT_EQ(m.chat_ids.newline, 10); // the byte piece of the line feed
    for (const fn::DecoderLayer & l : m.weights.dec_layers) {
        // The file stores the gate and up matrices apart, but the loaded layer holds them as one
        // tensor of 48 rows. One tensor has one type, and a file that gives the two different
        // types is refused below.
        EXPECT_EQ(l.gate_up->ne[1], 2 * 24);
    }
}

// The limit is worked out from the keys alone, without a file: (2048 - 304) positions x 480 ms =
// 837120 ms.
TEST(FunAsrNanoLoad, MaxAudioFollowsPositionsAndFrameRate) {
    fn::HParams hp;
    hp.dec_max_positions = 2048;
    hp.hop_length = 160;
    hp.lfr_n = 6;
    hp.sample_rate = 16000;
    EXPECT_EQ(fn::max_audio_ms(hp), 837120u);
    // Without the low frame rate the factor 8 drops out, so a token covers 60 ms and the limit
    // becomes 104640 ms.
    hp.use_low_frame_rate = false;
    EXPECT_EQ(fn::max_audio_ms(hp), 837120u / 8);
    // All 304 positions are held back from audio here, so nothing is left and the result is 0. An
    // unsigned result must not wrap below zero.
    hp.dec_max_positions = 304;
    EXPECT_EQ(fn::max_audio_ms(hp), 0u);
    // Nearly 2^20 positions times 2^24 times 2^24 is already about 2^68 before the factor 1000.
    // The overflow must be reported as 0, not as a wrapped and plausible length.
    hp.dec_max_positions = 1 << 20;
    hp.hop_length = 1 << 24;
    hp.lfr_n = 1 << 24;
    EXPECT_EQ(fn::max_audio_ms(hp), 0u); // the product leaves 64 bits
}

// One file that must be refused: the change is made to a fresh default model before it is written,
// and the message is the text to look for in the error log.
struct Fault {
    const char * what;
    // A std::function and not a plain function pointer, because many of the changes capture the
    // key prefixes of the test.
    std::function<void(SmallModel &)> change;
    murmex_status status;
    const char * message;
};

// Stores the edit for later and does not run it here. It replaces an edit stored earlier, so two
// calls on one model keep only the second; a case that needs two keys must set both in one lambda.
void set_key(SmallModel & s, std::function<void(test_support::GgufWriter &)> edit) {
    s.edit = std::move(edit);
}

TEST(FunAsrNanoLoad, FilesTheFamilyCannotRunAreRefused) {
    // The stored edits refer to these prefixes and run only when the file is written, after the
    // change itself has returned. The strings must therefore outlive the whole loop over the
    // cases.
    const std::string e = "stt.funasr_nano.encoder.";
    const std::string a = "stt.funasr_nano.adaptor.";
    const std::string d = "stt.funasr_nano.decoder.";
    // Each row spoils one property of an otherwise default model, so the expected message can be
    // traced to that property. A new check in the loader needs a row of its own here.
    const Fault faults[] = {
        {"one encoder block", [](SmallModel & s) { s.n_blocks = 1; }, MURMEX_STATUS_GGUF_LOAD_ERROR,
         "encoder hparams invalid"},
        {"even kernel", [](SmallModel & s) { s.kernel = 4; }, MURMEX_STATUS_GGUF_LOAD_ERROR,
         "kernel must be positive and odd"},
        {"untied head",
         [&](SmallModel & s) {
             set_key(s, [&](test_support::GgufWriter & w) { w.set_bool(d + "tie_word_embeddings", false); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "tie_word_embeddings=false"},
        {"no im_end piece", [](SmallModel & s) { s.omit_pieces = {"<|im_end|>"}; },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "chat-template piece \"<|im_end|>\" not in tokenizer"},
        {"adaptor input wider than the encoder",
         [&](SmallModel & s) {
             // Only the adaptor's key is changed. The encoder keeps its width of 8, so the two
             // sides of the joint disagree.
             set_key(s, [&](test_support::GgufWriter & w) { w.set_u32(a + "encoder_dim", 12); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "adaptor.encoder_dim (12) != encoder.d_model (8)"},
        {"too many positions", [](SmallModel & s) { s.max_positions = (1 << 20) + 1; },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "max_position_embeddings (1048577) above 1048576"},
        {"odd head width",
         [](SmallModel & s) {
             s.head_dim = 7;
             s.dec_heads = 2;
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "head_dim (7) must be even"},
        {"adaptor heads do not make its width",
         [&](SmallModel & s) {
             // 2 heads of 7 make 14, not the 16 of the adaptor's width.
             set_key(s, [&](test_support::GgufWriter & w) { w.set_u32(a + "d_head", 7); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "adaptor llm_dim (16) != n_heads (2) * d_head (7)"},
        {"stacked width",
         [&](SmallModel & s) {
             // 9 is not a multiple of the 4 mel bands, so no whole number of stacked frames can
             // give this width.
             set_key(s, [&](test_support::GgufWriter & w) { w.set_u32(e + "d_input", 9); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "must equal num_mels (4)"},
        {"attention type",
         [&](SmallModel & s) {
             set_key(s, [&](test_support::GgufWriter & w) { w.set_str(e + "attention_type", "mha"); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "unsupported encoder attention type \"mha\""},
        {"decoder activation",
         [&](SmallModel & s) {
             set_key(s, [&](test_support::GgufWriter & w) { w.set_str(d + "activation", "gelu"); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "unsupported decoder activation \"gelu\""},
        {"frontend normalisation",
         [](SmallModel & s) {
             set_key(
                 s, [](test_support::GgufWriter & w) { w.set_str("stt.frontend.normalize", "per_feature"); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "unsupported frontend normalize \"per_feature\""},
        {"vocabulary size",
         [&](SmallModel & s) {
             // The tokenizer keeps its 262 pieces while the key claims 300, so ids from 262 up
             // would have no piece.
             set_key(s, [&](test_support::GgufWriter & w) { w.set_u32(d + "vocab_size", 300); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "tokenizer vocab (262) != decoder vocab_size (300)"},
        {"negative decoder norm epsilon",
         [&](SmallModel & s) {
             set_key(s, [&](test_support::GgufWriter & w) { w.set_f32(d + "rms_norm_eps", -1e-6f); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "rms_norm_eps\" = -1e-06 is outside [0, 1]"},
        {"negative adaptor norm epsilon",
         [&](SmallModel & s) {
             set_key(s, [&](test_support::GgufWriter & w) { w.set_f32(a + "layer_norm_eps", -1e-5f); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "layer_norm_eps\" = -1e-05 is outside [0, 1]"},
        {"mistyped count",
         [&](SmallModel & s) {
             // The digits are right but the key is stored as a string. It must be refused by its
             // type, not converted, and the message must name the key.
             set_key(s, [&](test_support::GgufWriter & w) { w.set_str(e + "d_ff", "16"); });
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "stt.funasr_nano.encoder.d_ff"},
        {"a layer beyond the count", [](SmallModel & s) { s.extra = {"dec.layers.1.norm_attn.weight"}; },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "\"dec.layers.1.norm_attn.weight\" lies beyond the 1 decoder layers"},
        {"an encoder layer beyond the count",
         [](SmallModel & s) { s.extra = {"enc.encoders.1.norm_attn.weight"}; }, MURMEX_STATUS_GGUF_LOAD_ERROR,
         "lies beyond the 1 encoder layers"},
        {"missing adaptor weight", [](SmallModel & s) { s.omit = {"adaptor.blocks.0.attn.k.weight"}; },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "adaptor.blocks.0.attn.k.weight"},
        {"two-dimensional memory kernel",
         [](SmallModel & s) {
             s.reshaped = "enc.encoders.0.attn.fsmn.weight";
             s.reshaped_as = {3, 8};
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "enc.encoders.0.attn.fsmn.weight"},
        {"gate and up of two types",
         [](SmallModel & s) {
             // Only the up matrix changes type; the gate keeps the default one, and the two can no
             // longer be joined.
             s.retyped = "dec.layers.0.ffn.up.weight";
             s.retyped_as = GGML_TYPE_F16;
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "ffn gate/up dtype mismatch at layer 0"},
        {"embedding rows",
         [](SmallModel & s) {
             // ggml lists the row length first, so this is 261 rows of 16 values, one row fewer
             // than the vocabulary has pieces.
             s.reshaped = "dec.token_embd.weight";
             s.reshaped_as = {16, 261};
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "dec.token_embd.weight ne[1]=261, expected 262"},
    };
    for (const Fault & f : faults) {
        SCOPED_TRACE(f.what);
        // A new model for each row, since a change kept from the row before would make it unclear
        // which fault was refused.
        SmallModel s;
        f.change(s);
        // The capture starts anew for each row, so a message logged for an earlier fault cannot
        // satisfy a later one.
        LogCapture logs;
        EXPECT_EQ(load_status(s), f.status);
        EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, f.message));
    }
}

// The counterpart of the refusals: settings that are unusual or lie on a limit and must still
// load, so that a stricter check does not shut them out unnoticed.
TEST(FunAsrNanoLoad, AcceptedVariations) {
    const std::string d = "stt.funasr_nano.decoder.";
    const std::pair<const char *, std::function<void(SmallModel &)>> cases[] = {
        {"swish",
         [&](SmallModel & s) {
             set_key(s, [&](test_support::GgufWriter & w) { w.set_str(d + "activation", "swish"); });
         }},
        {"no tp layers", [](SmallModel & s) { s.tp_blocks = 0; }},
        {"304 positions", [](SmallModel & s) { s.max_positions = 304; }},
        {"F16 weights", [](SmallModel & s) { s.matrix_type = GGML_TYPE_F16; }},
        {"Q8_0 embedding",
         [](SmallModel & s) {
             // Q8_0 packs a row in blocks of 32 values, so the 16-value embedding row of the
             // default model could not be stored in that type.
             s.h = 32;
             s.retyped = "dec.token_embd.weight";
             s.retyped_as = GGML_TYPE_Q8_0;
         }},
    };
    for (const auto & [what, change] : cases) {
        SCOPED_TRACE(what);
        SmallModel s;
        change(s);
        const ModelFile file(s);
        const Model model = load(file.path());
        ASSERT_TRUE(model);
        // A model whose positions are all held back still loads; it only reports that no audio
        // fits.
        if (s.max_positions == 304) {
            EXPECT_EQ(inner(model).capabilities.max_audio_ms, 0);
        }
    }
}

TEST(FunAsrNanoSession, ShortRecordsAndFlashEnvironment) {
    const ModelFile file(SmallModel{});
    const Model model = load(file.path());
    ASSERT_TRUE(model);
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    // Set on purpose although it must have no effect: had the field been left at its initial
    // value, the test could not tell a skipped field from one that was read.
    sp.n_ctx = 512;
    sp.struct_size = 16; // before n_ctx
    murmex_session * raw = nullptr;
    ASSERT_EQ(murmex_session_init(model.get(), &sp, &raw), MURMEX_STATUS_OK);
    const Session short_record(raw);
    EXPECT_EQ(inner(short_record).n_ctx, 0);
    // With the 512 ignored, the session starts with the cache size it takes when no context is
    // asked for.
    EXPECT_EQ(inner(short_record).kv.capacity, 2048);
    EXPECT_TRUE(inner(short_record).flash_decoder);
    // Set only after the first session is open. Both sessions share one model, so the differing
    // results show that the variable is read when a session is opened, not when the model is
    // loaded.
    const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const Session plain = open_session(model.get());
    ASSERT_TRUE(plain);
    EXPECT_FALSE(inner(plain).flash_decoder);
}

} // namespace
} // namespace funasr_nano_test
