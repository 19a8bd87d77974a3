// Loading: keys and their checks, tensors and their types, the tokenizer and the chat pieces, the weight
// preparation, the announced limits and session creation.
#include "support.h"

#include "log_capture.h"
#include "scoped_env.h"
#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace canary_qwen_test {
namespace {

using test_support::GgufWriter;

// Writes small GGUF models, loads them and checks either what the loaded model and its sessions
// contain or the error that refuses the file. SmallModel describes the file, ModelFile puts it on
// disk, and a test changes a field, omits or retypes a tensor, or edits the writer's keys before
// the load. Refusals are judged by status and by log text together, so a log capture has to be in
// place before loading starts. Later tests look at the weights the loader derives and at the
// settings a session takes from its arguments and the environment.
constexpr const char * enc = "stt.canary_qwen.encoder.";
constexpr const char * dec = "stt.canary_qwen.decoder.";

// Loads the unchanged small model, so the numbers here are those of its default fields. The other
// tests change one aspect of this same model.
TEST(CanaryQwenLoad, SmallModelAnnouncesItsLimitsAndPrompt) {
    const ModelFile file(SmallModel{});
    murmex_status st = MURMEX_STATUS_OK;
    const Model m = load(file.path(), &st);
    ASSERT_EQ(st, MURMEX_STATUS_OK);
    const cq::CanaryQwenModel & cm = inner(m);
    EXPECT_EQ(cm.variant, "canary-qwen-2.5b"); // the file has no stt.variant
    // 2048 positions less the 288 reserved leave 1760 for audio, at 80 ms each 140800 ms.
    EXPECT_EQ(cm.capabilities.max_audio_ms, 140800);
    EXPECT_EQ(cm.capabilities.native_sample_rate, 16000);
    EXPECT_EQ(cm.capabilities.supports_translate, 0);
    EXPECT_EQ(cm.features, MURMEX_FEATURE_ASR_RESERVED);
    EXPECT_TRUE(cm.limits.present);
    EXPECT_EQ(cm.limits.context, 2048);
    EXPECT_DOUBLE_EQ(cm.limits.ms_per_audio_position, 80.0);
    EXPECT_EQ(cm.limits.kv_elements_per_position, 2 * 2 * 8 * 1);
    EXPECT_EQ(cm.hparams.end_id, id_im_end);
    EXPECT_EQ(cm.hparams.n_pieces, small_vocab);
    EXPECT_EQ(cm.chat_ids.im_start, id_im_start);
    EXPECT_EQ(cm.chat_ids.assistant, id_assistant);
    // Byte-level pieces only (the one merge names no piece), so the texts come out one byte a token.
    std::vector<int32_t> prefix = {id_im_start};
    // The prefix is the start marker and then 31 single-byte ids, 32 in all. The vocabulary does
    // hold "user" as a piece of its own, yet the encoder does not reach it without a fitting
    // merge.
    for (const char c : std::string("user\nTranscribe the following: ")) {
        prefix.push_back(cm.vocab.piece_to_id(byte_piece(static_cast<unsigned char>(c))));
    }
    EXPECT_EQ(cm.prompt_prefix, prefix);
    const int32_t nl = cm.vocab.piece_to_id(byte_piece('\n'));
    // The suffix closes the user turn and opens the assistant's: three ids, then ten for
    // "assistant" and its newline, 13 in all.
    std::vector<int32_t> suffix = {id_im_end, nl, id_im_start};
    for (const char c : std::string("assistant\n")) {
        suffix.push_back(cm.vocab.piece_to_id(byte_piece(static_cast<unsigned char>(c))));
    }
    EXPECT_EQ(cm.prompt_suffix, suffix);
}

// Pins the edge of the reserve: 288 positions leave no audio at all, and the next one adds exactly
// one position of 80 ms.
TEST(CanaryQwenLoad, AudioLimitStartsAboveTheReservedPositions) {
    for (const auto & [positions, ms] : {std::pair{288, 0}, std::pair{289, 80}, std::pair{2048, 140800}}) {
        SmallModel s;
        s.max_positions = positions;
        const ModelFile file(s);
        const Model m = load(file.path());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(inner(m).capabilities.max_audio_ms, ms) << positions;
    }
}

// Leaving the key out is allowed and gives the decoder's hidden width, 32 here. A value that is
// present but differs is refused, as the fault list below shows.
TEST(CanaryQwenLoad, OutputDimDefaultsToTheDecoderWidth) {
    SmallModel s;
    s.edit = [](GgufWriter & w) { gguf_remove_key(w.context(), "stt.canary_qwen.perception.output_dim"); };
    murmex_test::LogCapture log;
    const ModelFile file(s);
    const Model m = load(file.path());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(inner(m).hparams.output_dim, 32);
    // The fallback must also be quiet: a missing key here may not be logged as an error.
    EXPECT_FALSE(log.contains(MURMEX_LOG_ERROR, "output_dim"));
}

// One way to break the small model. make changes a fresh default model, and message is a part of
// the error log that must appear, numbers included where the check prints them.
struct Fault {
    const char * name;
    std::function<void(SmallModel &)> make;
    const char * message;
};

// The edit works on a writer that already has the regular keys, which is why it can replace or
// remove them. There is one edit slot per model, so a second call replaces the first.
void key(SmallModel & s, std::function<void(GgufWriter &)> edit) {
    s.edit = std::move(edit);
}

// Every fault must end in the same load error status, so the message is what shows that the
// intended check refused the file. Several sit right on a limit: the vocabulary has 262 pieces
// with ids 0 to 261, so a locator of 262 is the first one too high, and a vocab_size of 263 is off
// by one.
TEST(CanaryQwenLoad, FaultsAreRefusedWithTheirMessages) {
    const std::vector<Fault> faults = {
        {"int32 n_layers",
         [](SmallModel & s) { key(s, [](GgufWriter & w) { w.set_i32(std::string(enc) + "n_layers", 1); }); },
         "required KV \"stt.canary_qwen.encoder.n_layers\" missing or wrong type"},
        {"locator missing",
         [](SmallModel & s) {
             // Unlike output_dim, the locator has no default, so its absence alone is refused.
             key(s, [](GgufWriter & w) {
                 gguf_remove_key(w.context(), "stt.canary_qwen.perception.audio_locator_id");
             });
         },
         "missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"locator -1", [](SmallModel & s) { s.audio_locator = -1; }, "audio_locator_id must be >= 0"},
        {"locator = vocab", [](SmallModel & s) { s.audio_locator = small_vocab; },
         "audio_locator_id (262) must be below vocab_size (262)"},
        {"kv heads 4 of 14",
         [](SmallModel & s) {
             // 14 leaves a remainder of 2 when divided by 4. No head width makes 14 heads fill a
             // hidden width of 32 either, so the expected message also pins that divisibility is
             // checked first.
             s.heads = 14;
             s.kv_heads = 4;
         },
         "dec.n_heads (14) must be divisible by dec.n_kv_heads (4)"},
        {"kv heads 0",
         [](SmallModel & s) { key(s, [](GgufWriter & w) { w.set_u32(std::string(dec) + "n_kv_heads", 0); }); },
         "must be divisible by dec.n_kv_heads (0)"},
        {"heads x head_dim", [](SmallModel & s) { s.head_dim = 4; }, "dec.n_heads(4) * dec.head_dim(4) != dec.hidden(32)"},
        {"output_dim",
         [](SmallModel & s) {
             // 16 is the encoder's width, but the projection has to deliver rows as wide as the
             // decoder's embeddings, 32.
             key(s, [](GgufWriter & w) { w.set_u32("stt.canary_qwen.perception.output_dim", 16); });
         },
         "perception.output_dim(16) must equal dec.hidden(32)"},
        {"subsampling 4", [](SmallModel & s) { s.subsampling = 4; },
         "only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {"80 mels", [](SmallModel & s) { s.mels = 80; }, "only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        {"0 encoder heads",
         [](SmallModel & s) { key(s, [](GgufWriter & w) { w.set_u32(std::string(enc) + "n_heads", 0); }); },
         "encoder.n_heads must be at least 1"},
        {"0 decoder layers", [](SmallModel & s) { s.dec_layers = 0; }, "decoder.n_layers must be at least 1"},
        {"even kernel", [](SmallModel & s) { s.kernel = 4; }, "encoder conv_kernel (4) must be odd"},
        {"width by heads", [](SmallModel & s) { s.enc_heads = 3; }, "encoder d_model (16) not divisible by n_heads (3)"},
        {"tie not bool",
         [](SmallModel & s) {
             // An optional key may be missing, but if present it must have the right type: an
             // integer 1 does not pass for true.
             key(s, [](GgufWriter & w) { w.set_u32(std::string(dec) + "tie_word_embeddings", 1); });
         },
         "optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
        {"vocab one off",
         [](SmallModel & s) { key(s, [](GgufWriter & w) { w.set_u32(std::string(dec) + "vocab_size", 263); }); },
         "tokenizer vocab (262) != decoder vocab_size (263)"},
        {"negative norm epsilon",
         [](SmallModel & s) { key(s, [](GgufWriter & w) { w.set_f32(std::string(dec) + "rms_norm_eps", -1e-6f); }); },
         "\"stt.canary_qwen.decoder.rms_norm_eps\" = -1e-06 is outside [0, 1]"},
        {"no eos", [](SmallModel & s) { s.eos = -1; }, "GGUF tokenizer has no eos_token_id"},
        {"no <|im_end|>", [](SmallModel & s) { s.omit_pieces = {"<|im_end|>"}; },
         "chat-template piece \"<|im_end|>\" not in tokenizer"},
        {"no user", [](SmallModel & s) { s.omit_pieces = {"user"}; }, "chat-template piece \"user\" not in tokenizer"},
        {"BPE without merges",
         [](SmallModel & s) { key(s, [](GgufWriter & w) { gguf_remove_key(w.context(), "tokenizer.ggml.merges"); }); },
         "tokenizer has no BPE encoder"},
        {"F16 norm", [](SmallModel & s) { s.retyped = "enc.blocks.0.norm_ff1.weight"; }, "enc.blocks.0.norm_ff1.weight"},
        {"Q2_K query",
         [](SmallModel & s) {
             // Q2_K packs 256 values to a block, so a row must be a multiple of 256 wide to be
             // written at all. Hidden width, head width (4 heads of 64) and output_dim grow
             // together, or one of the size checks would refuse the file before the type is looked
             // at.
             s.retyped = "dec.blocks.0.attn.q.weight";
             s.retyped_as = GGML_TYPE_Q2_K;
             s.hidden = 256;
             s.head_dim = 64;
             key(s, [](GgufWriter & w) { w.set_u32("stt.canary_qwen.perception.output_dim", 256); });
         },
         "dec.blocks.0.attn.q.weight"},
        {"missing down", [](SmallModel & s) { s.omit = {"dec.blocks.0.ffn.down.weight"}; },
         "dec.blocks.0.ffn.down.weight"},
        {"missing bn", [](SmallModel & s) { s.omit = {"enc.blocks.0.conv.bn.running_var"}; },
         "enc.blocks.0.conv.bn.running_var"},
    };
    for (const Fault & f : faults) {
        // Each fault starts from a fresh model and a fresh capture, so neither a change nor a
        // message carries over to the next.
        SmallModel s;
        f.make(s);
        murmex_test::LogCapture log;
        EXPECT_EQ(load_status(s), MURMEX_STATUS_GGUF_LOAD_ERROR) << f.name;
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, f.message)) << f.name;
    }
}

// The counterpart of the Q2_K refusal for the same tensor. Q8_0 has blocks of 32 values, so the
// default hidden width of 32 fits without other changes.
TEST(CanaryQwenLoad, QuantisedAndBf16QueriesAreAccepted) {
    for (const ggml_type type : {GGML_TYPE_BF16, GGML_TYPE_Q8_0}) {
        SmallModel s;
        s.retyped = "dec.blocks.0.attn.q.weight";
        s.retyped_as = type;
        EXPECT_EQ(load_status(s), MURMEX_STATUS_OK) << ggml_type_name(type);
    }
}

// The loader turns the four batch norm tensors into one multiply and one add: scale = weight /
// sqrt(variance + 1e-5) and shift = bias - mean * scale.
TEST(CanaryQwenLoad, BatchNormFoldsIntoScaleAndShift) {
    SmallModel s;
    // Running variance 0 with weight 1: the scale is 1 / sqrt(1e-5).
    s.omit = {"enc.blocks.0.conv.bn.running_var", "enc.blocks.0.conv.bn.running_mean", "enc.blocks.0.conv.bn.bias"};
    // The three tensors are left out of the regular file and added here with known values, since a
    // tensor name can occur only once. The zero variance shows that the epsilon keeps the scale
    // finite.
    s.edit = [](GgufWriter & w) {
        const std::vector<float> zero(16, 0.0f);
        const std::vector<float> half(16, 0.5f);
        const std::vector<float> two(16, 2.0f);
        w.add_tensor("enc.blocks.0.conv.bn.running_var", GGML_TYPE_F32, {16}, zero);
        w.add_tensor("enc.blocks.0.conv.bn.running_mean", GGML_TYPE_F32, {16}, two);
        w.add_tensor("enc.blocks.0.conv.bn.bias", GGML_TYPE_F32, {16}, half);
    };
    const ModelFile file(s);
    const Model m = load(file.path());
    ASSERT_NE(m, nullptr);
    const murmex::ConformerLayerWeights & l = inner(m).tensors.encoder.layers[0];
    std::vector<float> scale(16), shift(16);
    ggml_backend_tensor_get(l.bn_scale, scale.data(), 0, sizeof(float) * 16);
    ggml_backend_tensor_get(l.bn_shift, shift.data(), 0, sizeof(float) * 16);
    EXPECT_NEAR(scale[0], 316.2278f, 1e-3f);
    // 0.5 - 2 * 316.2278 is about -631.96. The mean and the bias differ from 0, so a dropped term
    // or a wrong sign would show.
    EXPECT_NEAR(shift[0], 0.5f - 2.0f * 316.2278f, 1e-2f);
}

// The default file has no weights of the types to be promoted, so no extra context is made and
// nothing is logged. The second file has F16 convolutions and BF16 matrices. With its one encoder
// block and one decoder layer the linear count is 1 + 9 + 1 + 1 + 7 = 19.
TEST(CanaryQwenLoad, PromotionsReplaceOnlyTheirSourceTypes) {
    {
        murmex_test::LogCapture log;
        const ModelFile file(SmallModel{});
        const Model m = load(file.path());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(inner(m).promoted_conv_ctx, nullptr);
        EXPECT_EQ(inner(m).promoted_linear_ctx, nullptr);
        EXPECT_FALSE(log.contains("promoted"));
    }
    SmallModel s;
    s.conv_type = GGML_TYPE_F16;
    s.matrix_type = GGML_TYPE_BF16;
    murmex_test::LogCapture log;
    const ModelFile file(s);
    const Model m = load(file.path());
    ASSERT_NE(m, nullptr);
    const cq::CanaryQwenModel & cm = inner(m);
    EXPECT_TRUE(log.contains(MURMEX_LOG_INFO, "promoted 3 F16 conv weights to F32"));
    // Pre-encode, nine per block, projection, embedding, seven per decoder layer.
    EXPECT_TRUE(log.contains(MURMEX_LOG_INFO, "promoted 19 BF16 linear weights to F32 for CPU backend"));
    // The model's tensor pointers must lead to the F32 copies, not to the file's originals. The
    // copy keeps the original name.
    EXPECT_EQ(cm.tensors.encoder.layers[0].dw_w->type, GGML_TYPE_F32);
    EXPECT_EQ(cm.tensors.token_embd->type, GGML_TYPE_F32);
    EXPECT_STREQ(cm.tensors.token_embd->name, "dec.token_embd.weight");
    EXPECT_EQ(cm.tensors.layers[0].gate_up->type, GGML_TYPE_F32); // packed from the promoted copies
    // The pre-encode convolutions are not in the selection.
    EXPECT_EQ(cm.tensors.encoder.pre_encode.conv0_w->type, GGML_TYPE_F16);
}

// Cache type 1 gives F32, while 0 and 2 both give F16. Without environment settings flash is off
// in the encoder and on in the decoder.
TEST(CanaryQwenLoad, SessionCacheTypeAndFlashFollowTheSettings) {
    const ModelFile file(SmallModel{});
    const Model m = load(file.path());
    ASSERT_NE(m, nullptr);
    for (const auto & [kv_type, type] : {std::pair{1, GGML_TYPE_F32}, std::pair{0, GGML_TYPE_F16}, std::pair{2, GGML_TYPE_F16}}) {
        const Session s = open_session(m.get(), kv_type);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(inner(s).kv.k->type, type) << kv_type;
        EXPECT_EQ(inner(s).kv.capacity, 2048);
        EXPECT_FALSE(inner(s).encoder_flash);
        EXPECT_TRUE(inner(s).decoder_flash);
    }
    {
        // The model was loaded before these variables were set, so the test also shows that a
        // session reads them when it is opened. The first variable is still set when the second is
        // added, and the forcing one wins for encoder and decoder.
        const murmex_test::ScopedEnv off("MURMEX_NO_FLASH", "1");
        const Session s = open_session(m.get());
        EXPECT_FALSE(inner(s).decoder_flash);
        const murmex_test::ScopedEnv on("MURMEX_FORCE_FLASH", "1");
        const Session both = open_session(m.get());
        EXPECT_TRUE(inner(both).encoder_flash);
        EXPECT_TRUE(inner(both).decoder_flash);
    }
}

} // namespace
} // namespace canary_qwen_test
