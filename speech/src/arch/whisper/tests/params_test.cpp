// Loading a Whisper GGUF file: the parameter rules, key types, tensor shapes and types, the checks on
// special ids and window geometry, capabilities, languages, caches, graph edge cases and the glossary.

#include "graph_runner.h"
#include "log_capture.h"
#include "small_model.h"
#include "temp_dir.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace whisper_test {
namespace {

namespace wh = murmex::whisper;
using murmex_test::LogCapture;
using test_support::GgufWriter;

// Writes the model to a temporary directory that lives only as long as this call, so the caller
// gets the loaded model and no path. A failed write reports INVALID_ARGUMENT, which differs from
// the load error the fault cases expect, so a broken writer cannot pass for a refused file.
ModelPtr load_small(const SmallModel & spec, murmex_status & status) {
    murmex_test::TempDir dir;
    const std::string path = dir.path() + "/model.gguf";
    std::string why;
    if (!spec.write(path, why)) {
        ADD_FAILURE() << why;
        status = MURMEX_STATUS_INVALID_ARGUMENT;
        return nullptr;
    }
    return load(path, &status);
}

// For models that must load. A failure is recorded but the null pointer is still returned, so
// callers have to assert on it before use.
ModelPtr load_small(const SmallModel & spec) {
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_small(spec, status);
    EXPECT_EQ(status, MURMEX_STATUS_OK);
    return model;
}

// These helpers return an edit that runs later, when it is handed the writer. The key is captured
// as a bare pointer, so it must outlive the edit; the string literals used in this file do.
std::function<void(GgufWriter &)> set_u32(const char * key, uint32_t value) {
    return [key, value](GgufWriter & w) { w.set_u32(key, value); };
}
std::function<void(GgufWriter &)> set_str(const char * key, const char * value) {
    return [key, value](GgufWriter & w) { w.set_str(key, value); };
}
std::function<void(GgufWriter &)> set_f32(const char * key, float value) {
    return [key, value](GgufWriter & w) { w.set_f32(key, value); };
}
std::function<void(GgufWriter &)> set_bool(const char * key, bool value) {
    return [key, value](GgufWriter & w) { w.set_bool(key, value); };
}
// Takes a key out after the writer has set it, which is how a required key is made to be missing.
std::function<void(GgufWriter &)> remove(const char * key) {
    return [key](GgufWriter & w) { gguf_remove_key(w.context(), key); };
}

TEST(WhisperLoad, SmallModelLoadsWithItsDefaultsAndCapabilities) {
    ModelPtr model = load_small(SmallModel{});
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    EXPECT_EQ(m.variant, "whisper");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(MURMEX_ROLE_ASR));
    EXPECT_EQ(m.hparams.sot_token_id, small_sot); // no sot key: the decoder start
    EXPECT_EQ(m.hparams.pad_mode, "reflect");
    EXPECT_EQ(m.hparams.mel_norm, "slaney");
    EXPECT_FLOAT_EQ(m.hparams.f_max, 8000.0f);
    EXPECT_TRUE(m.frontend_ready);
    EXPECT_EQ(m.language_names, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(m.language_token_ids, (std::vector<int32_t>{small_en, small_de}));
    // Only the low eleven bits are compared, so flags above them can change without touching this
    // test.
    EXPECT_EQ(m.features & 0x7ff, 0x58fu);
    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    ASSERT_EQ(murmex_model_get_capabilities(model.get(), &caps), MURMEX_STATUS_OK);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.supports_language_detect, 1);
    EXPECT_EQ(caps.supports_translate, 1);
    EXPECT_EQ(caps.max_timestamp_kind, MURMEX_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(caps.n_languages, 2);

    // One thread: the run below may take every fallback attempt to the step limit, and on a busy machine
    // a pool of spinning threads turns its many small graphs into minutes.
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 1;
    murmex_session * session = nullptr;
    ASSERT_EQ(murmex_session_init(model.get(), &params, &session), MURMEX_STATUS_OK);
    // One second of silence at the native rate of 16 kHz.
    const std::vector<float> audio(16000, 0.0f);
    // Random weights may never write end-of-text: then the window ends at the step limit, which is no
    // failure.
    EXPECT_EQ(murmex_run(session, audio.data(), static_cast<int>(audio.size()), nullptr), MURMEX_STATUS_OK);
    // The session was made from the model, so it is released while the model is still held.
    murmex_session_free(session);

    EXPECT_EQ(wh::accepts_ext_kind(model.get(), 0, MURMEX_EXT_KIND_WHRN), 1);
    EXPECT_EQ(wh::accepts_ext_kind(model.get(), 1, MURMEX_EXT_KIND_WHRN), 0);
    // A plain base model, not a Whisper one: the family must turn it down with a status instead of
    // treating it as its own type.
    murmex_model other;
    murmex_session * none = nullptr;
    EXPECT_EQ(wh::init_context(&other, nullptr, &none), MURMEX_STATUS_INVALID_ARGUMENT);
}

// One departure from a small model that otherwise loads, with the text its refusal must log. Since
// the rest of the file is good, the message shows which check fired.
struct Fault {
    const char * name;
    std::function<void(SmallModel &)> change;
    const char * message; // empty: the file loads
};

class WhisperLoadFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(WhisperLoadFaults, AreRefusedWithTheirMessage) {
    const Fault & f = GetParam();
    SmallModel spec;
    f.change(spec);
    // Capture starts before the load, because the message is logged during it.
    LogCapture log;
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_small(spec, status);
    // Cases without a message mark the accepted side of a rule: the file must load, and the checks
    // on the refusal are skipped.
    if (std::string(f.message).empty()) {
        EXPECT_EQ(status, MURMEX_STATUS_OK);
        EXPECT_NE(model, nullptr);
        return;
    }
    EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, f.message)) << f.message;
}

// Replaces any edit already set, so a case that has to change two keys does so inside one
// function.
void edit(SmallModel & s, std::function<void(GgufWriter &)> e) {
    s.edit = std::move(e);
}

// The numbers are chosen against the small model's geometry: width 32, which neither 6 nor 5 heads
// divide, a vocabulary of 128, and a window of 200 frames over 100 positions. In rule9, 4294967295
// is the unsigned form of -1, so the key is present but counts as not set.
const Fault faults[] = {
    // The nineteen rules, in order.
    {"rule1", [](SmallModel & s) { edit(s, set_u32("stt.whisper.encoder.ffn_dim", 0)); },
     "whisper: encoder hparams must be positive"},
    {"rule2", [](SmallModel & s) { edit(s, set_u32("stt.whisper.encoder.n_heads", 6)); },
     "whisper: encoder d_model (32) not divisible by n_heads (6)"},
    {"rule3", [](SmallModel & s) { edit(s, set_u32("stt.whisper.decoder.vocab_size", 0)); },
     "whisper: decoder hparams must be positive"},
    {"rule4", [](SmallModel & s) { edit(s, set_u32("stt.whisper.decoder.n_heads", 5)); },
     "whisper: decoder d_model (32) not divisible by n_heads (5)"},
    {"rule5", [](SmallModel & s) { edit(s, set_u32("stt.whisper.decoder.d_model", 64)); },
     "whisper: encoder d_model (32) != decoder d_model (64); cross-attention would mismatch"},
    {"rule6", [](SmallModel & s) { edit(s, set_str("stt.whisper.decoder.activation", "relu")); },
     "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
    {"rule7", [](SmallModel & s) { edit(s, set_bool("stt.whisper.decoder.tie_word_embeddings", false)); },
     "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported"},
    {"rule8", [](SmallModel & s) { edit(s, set_bool("stt.whisper.decoder.scale_embedding", true)); },
     "whisper: stt.whisper.decoder.scale_embedding=true is not supported"},
    {"rule9", [](SmallModel & s) { edit(s, set_u32("stt.whisper.decoder_start_token_id", 4294967295u)); },
     "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
    {"rule10", [](SmallModel & s) { edit(s, set_u32("stt.frontend.hop_length", 0)); },
     "whisper: frontend dimensions must be positive"},
    {"rule11", [](SmallModel & s) { edit(s, set_u32("stt.frontend.win_length", 320)); },
     "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
    {"rule12", [](SmallModel & s) { edit(s, set_u32("stt.frontend.num_mels", 128)); },
     "whisper: frontend num_mels (128) != encoder num_mel_bins (80)"},
    {"rule13", [](SmallModel & s) { edit(s, set_str("stt.frontend.type", "fbank")); },
     "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
    {"rule14", [](SmallModel & s) { edit(s, set_str("stt.frontend.window", "hann_symmetric")); },
     "whisper: unsupported frontend window \"hann_symmetric\""},
    {"rule15", [](SmallModel & s) { edit(s, set_str("stt.frontend.normalize", "per_utterance")); },
     "whisper: unsupported frontend normalize \"per_utterance\""},
    {"rule16", [](SmallModel & s) { edit(s, set_str("stt.frontend.mel_norm", "htk")); },
     "whisper: unsupported frontend mel_norm \"htk\""},
    {"rule17", [](SmallModel & s) { edit(s, set_str("stt.frontend.pad_mode", "constant")); },
     "whisper: unsupported frontend pad_mode \"constant\""},
    {"rule18", [](SmallModel & s) { edit(s, set_bool("stt.frontend.center", false)); },
     "whisper: non-centered STFT is not supported"},
    {"rule19", [](SmallModel & s) { edit(s, set_f32("stt.frontend.dither", -0.5f)); },
     "whisper: stt.frontend.dither=-0.5 is not supported"},
    // Layer records are sized by the counts before any tensor is bound: a count the file cannot hold.
    {"encoder_layers_past_the_tensors",
     [](SmallModel & s) { edit(s, set_u32("stt.whisper.encoder.n_layers", 30000000)); },
     "whisper: encoder.n_layers (30000000) is more than the file's"},
    {"decoder_layers_past_the_tensors",
     [](SmallModel & s) { edit(s, set_u32("stt.whisper.decoder.n_layers", 30000000)); },
     "whisper: decoder.n_layers (30000000) is more than the file's"},
    {"window_hann", [](SmallModel & s) { edit(s, set_str("stt.frontend.window", "hann")); }, ""},
    {"dither_zero", [](SmallModel & s) { edit(s, set_f32("stt.frontend.dither", 0.0f)); }, ""},
    // Key types.
    {"required_missing", [](SmallModel & s) { edit(s, remove("stt.whisper.encoder.n_layers")); },
     "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type"},
    {"required_as_int32",
     [](SmallModel & s) { edit(s, [](GgufWriter & w) { w.set_i32("stt.whisper.decoder.n_layers", 1); }); },
     "whisper: required KV \"stt.whisper.decoder.n_layers\" missing or wrong type"},
    {"optional_u32_as_int32",
     [](SmallModel & s) {
         // An optional key may be absent, but when present it must have the exact type: a signed
         // integer is refused even though the value itself would fit.
         edit(s, [](GgufWriter & w) { w.set_i32("stt.whisper.transcribe_token_id", 101); });
     },
     "whisper: KV stt.whisper.transcribe_token_id has wrong type"},
    {"dither_as_f64",
     [](SmallModel & s) { edit(s, [](GgufWriter & w) { w.set_f64("stt.frontend.dither", 0.0); }); },
     "whisper: KV stt.frontend.dither has wrong type"},
    {"suppress_as_u32",
     [](SmallModel & s) {
         edit(s, [](GgufWriter & w) {
             // The values would be valid ids; only the element type of the array is wrong.
             const uint32_t v[] = {1, 2};
             w.set_array("stt.whisper.suppress_tokens", GGUF_TYPE_UINT32, v, 2);
         });
     },
     "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
    {"bool_as_u32", [](SmallModel & s) { edit(s, set_u32("stt.frontend.center", 1)); },
     "whisper: optional KV \"stt.frontend.center\" has wrong type"},
    // Ids inside the vocabulary and the window geometry.
    {"sot_past_vocab", [](SmallModel & s) { edit(s, set_u32("stt.whisper.sot_token_id", 128)); },
     "whisper: sot_token_id=128 outside the vocabulary [0, 128)"},
    {"no_timestamps_past_vocab",
     [](SmallModel & s) { edit(s, set_u32("stt.whisper.no_timestamps_token_id", 500)); },
     "whisper: no_timestamps_token_id=500 outside the vocabulary"},
    {"no_timestamps_zero", [](SmallModel & s) { edit(s, set_u32("stt.whisper.no_timestamps_token_id", 0)); },
     "whisper: no_timestamps_token_id must be at least 1"},
    {"eot_past_vocab", [](SmallModel & s) { edit(s, set_u32("tokenizer.ggml.eos_token_id", 200)); },
     "whisper: end-of-text id 200 outside the vocabulary [0, 128)"},
    {"odd_window", [](SmallModel & s) { edit(s, set_u32("stt.frontend.nb_max_frames", 199)); },
     "whisper: window of 199 mel frames needs an even count"},
    {"window_past_positions",
     [](SmallModel & s) {
         // Both keys change together, since 480000 samples / hop 160 = 3000 frames. The sample
         // check is thus satisfied and the limit of 2 x 100 positions is what refuses the file.
         // The samples_disagree case changes only the sample count and so meets the other check.
         edit(s, [](GgufWriter & w) {
             w.set_u32("stt.frontend.nb_max_frames", 3000);
             w.set_u32("stt.frontend.n_samples", 480000);
         });
     },
     "whisper: window of 3000 mel frames needs an even count of at most 2 x max_source_positions (100)"},
    {"samples_disagree", [](SmallModel & s) { edit(s, set_u32("stt.frontend.n_samples", 480000)); },
     "whisper: window of 480000 samples at hop 160 does not give 200 mel frames"},
    {"language_without_piece",
     [](SmallModel & s) {
         // The vocabulary has no "<|xx|>" piece. This is an error only for a model that can detect
         // languages; the test further down loads the same list with detection switched off.
         edit(s, [](GgufWriter & w) { w.set_strings("general.languages", {"en", "xx"}); });
     },
     "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
    // Tensor shapes and types.
    {"filterbank_missing", [](SmallModel & s) { s.omit = {"frontend.mel_filterbank"}; },
     "whisper: missing tensor \"frontend.mel_filterbank\""},
    {"filterbank_f16",
     [](SmallModel & s) {
         // Only the type differs here; the shape stays as the model expects it.
         s.types = {{"frontend.mel_filterbank", GGML_TYPE_F16}};
     },
     "whisper: tensor \"frontend.mel_filterbank\" has type 1, expected F32"},
    {"conv_bias_2d",
     [](SmallModel & s) {
         // The same 32 values with an extra leading dimension. This is the shape in which the
         // older format stores this bias, but in a GGUF file it must be flat.
         s.shapes = {{"enc.conv.0.bias", {1, 32}}};
     },
     "whisper: tensor \"enc.conv.0.bias\" shape mismatch"},
    // Quantised stand-ins get a row length their blocks divide: the type is checked before the shape.
    {"conv_q8_0",
     [](SmallModel & s) {
         s.types = {{"enc.conv.1.weight", GGML_TYPE_Q8_0}};
         // 96 is three Q8_0 blocks of 32.
         s.shapes = {{"enc.conv.1.weight", {96, 32}}};
     },
     "whisper: tensor \"enc.conv.1.weight\" type mismatch"},
    {"conv_f16",
     [](SmallModel & s) {
         // The counterpart of the case above: half precision is accepted for a convolution weight,
         // a block-quantised type is not.
         s.types = {{"enc.conv.1.weight", GGML_TYPE_F16}};
     },
     ""},
    {"matrix_q2_k",
     [](SmallModel & s) {
         s.types = {{"dec.blocks.0.self_attn.q.weight", GGML_TYPE_Q2_K}};
         // Q2_K works in blocks of 256, so the 32 x 32 matrix is written as 256 x 4, with the same
         // 1024 values.
         s.shapes = {{"dec.blocks.0.self_attn.q.weight", {256, 4}}};
     },
     "whisper: tensor \"dec.blocks.0.self_attn.q.weight\" type mismatch"},
    {"matrix_iq4_nl",
     [](SmallModel & s) {
         s.types = {{"dec.token_embd.weight", GGML_TYPE_IQ4_NL}};
         // Blocks of 32 already divide the width, so this is the tensor's true shape and only the
         // type is wrong.
         s.shapes = {{"dec.token_embd.weight", {32, 128}}};
     },
     "whisper: tensor \"dec.token_embd.weight\" type mismatch"},
    {"matrix_q8_0", [](SmallModel & s) { s.matrix_type = GGML_TYPE_Q8_0; }, ""},
    {"position_f16",
     [](SmallModel & s) {
         // Unlike the convolution weight above, the position table is refused in half precision.
         s.types = {{"enc.pos_emb.weight", GGML_TYPE_F16}};
     },
     "whisper: tensor \"enc.pos_emb.weight\" type mismatch"},
    {"key_bias_absent_only", [](SmallModel & s) { s.omit = {"enc.blocks.0.attn.v.bias"}; },
     "whisper: missing tensor \"enc.blocks.0.attn.v.bias\""},
    {"fc1_wrong_width",
     [](SmallModel & s) {
         // The row length of 32 is right and the number of rows is not, so this reaches the shape
         // check with an accepted type.
         s.shapes = {{"dec.blocks.0.ffn.fc1.weight", {32, 32}}};
     },
     "whisper: tensor \"dec.blocks.0.ffn.fc1.weight\" shape mismatch"},
};

INSTANTIATE_TEST_SUITE_P(Table, WhisperLoadFaults, ::testing::ValuesIn(faults),
                         [](const auto & info) { return std::string(info.param.name); });

// With detection off the names are kept as written and no token is looked up for them, so "xx" is
// accepted and the id list stays empty.
TEST(WhisperLoad, LanguageNamesWithoutIdsWhenTheModelCannotDetect) {
    SmallModel spec;
    spec.edit = [](GgufWriter & w) {
        w.set_bool("stt.capability.lang_detect", false);
        w.set_strings("general.languages", {"en", "xx"});
    };
    ModelPtr model = load_small(spec);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(whisper(model).language_names, (std::vector<std::string>{"en", "xx"}));
    EXPECT_TRUE(whisper(model).language_token_ids.empty());
}

// The file's tokenizer name "bpe" is replaced by "gpt2" on loading, and decoding works as for a
// byte-level vocabulary.
TEST(WhisperLoad, AnotherTokenizerModelIsReadAsByteLevel) {
    SmallModel spec;
    spec.edit = [](GgufWriter & w) {
        w.set_str("tokenizer.ggml.model", "bpe");
        w.set_str("stt.variant", "whisper-small-test");
    };
    ModelPtr model = load_small(spec);
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    EXPECT_EQ(m.variant, "whisper-small-test");
    EXPECT_EQ(m.vocab.model, "gpt2");
    // The small vocabulary starts with the printable characters from the space on, so an id is the
    // character code less 0x20: 0 is the space and 97 - 32 = 65 is "a". The 95 characters end at
    // id 94, and id 95 is the pair "ab".
    const int32_t ids[] = {0, 'a' - 0x20, 95};
    EXPECT_EQ(m.vocab.decode(ids, 3), " aab");
}

TEST(WhisperCaches, KvTypeAndCrossReserve) {
    SmallModel f32;
    ModelPtr a = load_small(f32);
    SmallModel f16;
    f16.matrix_type = GGML_TYPE_F16;
    ModelPtr b = load_small(f16);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The second argument is the requested type: 0 follows the model's matrices, 1 forces F32 and
    // 2 forces F16, whatever the weights are.
    EXPECT_EQ(wh::choose_kv_type(whisper(a), 0), GGML_TYPE_F32);
    EXPECT_EQ(wh::choose_kv_type(whisper(b), 0), GGML_TYPE_F16);
    EXPECT_EQ(wh::choose_kv_type(whisper(a), 2), GGML_TYPE_F16);
    EXPECT_EQ(wh::choose_kv_type(whisper(b), 1), GGML_TYPE_F32);

    ggml_backend_t backend = whisper(a).primary_backend;
    wh::KvCache single;
    ASSERT_TRUE(wh::kv_cache_init(single, backend, 448, 1500, 32, 1, GGML_TYPE_F16));
    // The single cache rounds the cross length up to a multiple of 256: 1500 becomes 6 * 256 =
    // 1536. The batched cache below keeps 1500 as it is and multiplies by its three utterances.
    EXPECT_EQ(single.n_cross_padded, 1536);
    EXPECT_EQ(ggml_nelements(single.cross_k), 32 * 1536);
    EXPECT_STREQ(ggml_get_name(single.self_k), "kv_self_k");
    wh::KvCache batched;
    ASSERT_TRUE(wh::kv_cache_init_batched(batched, backend, 448, 1500, 32, 1, 3, GGML_TYPE_F32));
    EXPECT_EQ(batched.n_cross_padded, 1500);
    EXPECT_EQ(ggml_nelements(batched.cross_v), 32 * 1500 * 3);
    EXPECT_STREQ(ggml_get_name(batched.cross_v), "kv_cross_v_b");

    LogCapture log;
    wh::KvCache bad;
    // Type 8 is Q8_0; cache rows can only be kept in the two float types.
    EXPECT_FALSE(wh::kv_cache_init(bad, backend, 448, 1500, 32, 1, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.contains("whisper kv_cache: unsupported kv_type=8 (only F16/F32)"));
    // These sizes multiply to 2^96, past what 64 bits hold, so they have to be refused before any
    // memory is asked for.
    EXPECT_FALSE(wh::kv_cache_init(bad, backend, 1 << 30, 1 << 30, 1 << 30, 64, GGML_TYPE_F32));
    EXPECT_TRUE(log.contains("whisper kv_cache: invalid sizes"));
}

TEST(WhisperGraphs, ShapesMasksAndLimits) {
    ModelPtr model = load_small(SmallModel{});
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    // With `no_alloc` true the context holds only tensor descriptions and graphs. That is enough
    // here, because this test builds graphs and never computes one.
    ggml_context * ctx = ggml_init({64 * 1024 * 1024, nullptr, true});
    LogCapture log;
    // The encoder halves the number of frames, so an odd count is refused; 202 frames would give
    // 101 positions, one more than the model has, and 200 give exactly 100.
    EXPECT_EQ(wh::build_encoder_graph(ctx, m.weights, m.hparams, 199, false).graph, nullptr);
    EXPECT_TRUE(log.contains("whisper encoder: n_mel_frames=199 must be even"));
    EXPECT_EQ(wh::build_encoder_graph(ctx, m.weights, m.hparams, 202, false).graph, nullptr);
    EXPECT_TRUE(log.contains("whisper encoder: T_enc=101 exceeds max_source_positions=100"));
    const wh::EncoderGraph enc = wh::build_encoder_graph(ctx, m.weights, m.hparams, 200, true);
    ASSERT_NE(enc.graph, nullptr);
    EXPECT_EQ(enc.out->ne[0], 32);
    EXPECT_EQ(enc.out->ne[1], 100);
    EXPECT_STREQ(ggml_get_name(enc.out), "enc.final");

    // A single token has nothing after it to hide, so no causal mask is made; 33 tokens are one
    // more than the model's 32 positions.
    EXPECT_EQ(wh::build_decoder_graph(ctx, m.weights, m.hparams, 1, 100, false).causal_mask, nullptr);
    EXPECT_EQ(wh::build_decoder_graph(ctx, m.weights, m.hparams, 33, 100, false).graph, nullptr);
    EXPECT_TRUE(log.contains("whisper decoder: seq_len=33 exceeds max_target_positions=32"));

    wh::KvCache kv;
    // Made with 300 rows, far more than the model's 32 positions, so that padding to 256 rows
    // fits.
    ASSERT_TRUE(wh::kv_cache_init(kv, m.primary_backend, 300, 100, 32, 1, GGML_TYPE_F16));
    // One token at n_past 10 padded to 256 rows needs a causal mask; the cache holds 256 cross rows.
    wh::DecoderGraph one = wh::build_decoder_kv_graph(ctx, m.weights, m.hparams, kv, 1, 10, 100, 256, 0);
    ASSERT_NE(one.graph, nullptr);
    ASSERT_NE(one.causal_mask, nullptr);
    EXPECT_EQ(one.causal_mask->ne[0], 256);
    // The 100 encoder positions are kept in 256 padded rows, and the other 156 hold no audio, so a
    // mask has to hide them.
    ASSERT_NE(one.cross_mask, nullptr);
    EXPECT_EQ(one.cross_mask->ne[0], 256);
    EXPECT_NE(ggml_graph_get_tensor(one.graph, "dec.pos_ids"), nullptr);
    // The last argument chooses the output: 0 ends in the logits tensor, while 1, as in the next
    // graph, ends in the raw logits and leaves `logits` null.
    EXPECT_EQ(one.out, one.logits);
    // Two tokens after 298 fill the 300 rows exactly, which is allowed; the third token tried
    // below makes 301 and is refused.
    wh::DecoderGraph raw = wh::build_decoder_kv_graph(ctx, m.weights, m.hparams, kv, 2, 298, 100, 0, 1);
    ASSERT_NE(raw.graph, nullptr);
    EXPECT_EQ(raw.logits, nullptr);
    EXPECT_STREQ(ggml_get_name(raw.out), "dec.logits_raw");
    EXPECT_EQ(wh::build_decoder_kv_graph(ctx, m.weights, m.hparams, kv, 3, 298, 100, 0, 0).graph, nullptr);
    EXPECT_TRUE(log.contains("whisper decoder_kv: n_kv=301 exceeds n_ctx=300"));
    EXPECT_EQ(wh::build_step_graph(ctx, m.weights, m.hparams, kv, 301, 100, false).graph, nullptr);
    EXPECT_TRUE(log.contains("whisper step: max_n_kv=301 exceeds kv_cache.n_ctx=300"));

    // A batched cache holds exactly the encoder length: no cross mask in the decoders.
    wh::KvCache exact;
    ASSERT_TRUE(wh::kv_cache_init_batched(exact, m.primary_backend, 32, 100, 32, 1, 2, GGML_TYPE_F16));
    exact.batch = 1;
    // Here 100 cross rows hold 100 encoder positions. With no padding there is nothing to hide, so
    // the mask is left out.
    EXPECT_EQ(wh::build_step_graph(ctx, m.weights, m.hparams, exact, 32, 100, true).cross_mask, nullptr);
    // The last argument switches flash attention off, and the batched step has no other path, so
    // no graph is built.
    EXPECT_EQ(wh::build_step_graph_batched(ctx, m.weights, m.hparams, exact, 32, 100, 2, 0).graph, nullptr);
    EXPECT_TRUE(log.contains("whisper step(batched): requires flash path"));
    ggml_free(ctx);
}

// The batched step graph advances each utterance as the single step graph does.
TEST(WhisperGraphs, BatchedStepMatchesSingleSteps) {
    // Runs five tokens through the single step graph and then through a batch of two identical
    // utterances; each row of the batch must end with the logits of the single run.
    ModelPtr model = load_small(SmallModel{});
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    std::vector<float> mel(200 * 80);
    for (size_t i = 0; i < mel.size(); ++i) {
        // Repeatable values in [-1, 1): index 0 gives -1, and index 1 gives 919 / 500 - 1 = 0.838.
        mel[i] = static_cast<float>((i * 7919) % 1000) / 500.0f - 1.0f;
    }
    // Flash attention is on because the batched step requires it, so both runs use the same kind
    // of attention.
    Runner single(m, 2, true, true);
    const std::vector<float> enc = single.encode(mel, 200);
    // Must follow `encode`, whose output it turns into the cross cache. It uses the same 32 rows
    // and F32 type as the batched cache below, so that neither adds a difference of its own.
    ASSERT_TRUE(single.fill_cross(32, GGML_TYPE_F32));
    const std::vector<int32_t> tokens = {small_sot, small_en, small_transcribe, 5, 6};
    std::vector<float> expected;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Each step adds its token to the cache and overwrites `expected`. What remains after the
        // loop are the logits of the last token, which depend on all five.
        expected = single.step(tokens[i], static_cast<int>(i), 32);
    }

    // Utterances, encoder positions, cache rows and model width; they size the cache, the graphs
    // and the masks below, so they must agree with the small model.
    const int B = 2, T = 100, N = 32, D = 32;
    wh::KvCache kv;
    ASSERT_TRUE(wh::kv_cache_init_batched(kv, m.primary_backend, N, T, D, 1, B, GGML_TYPE_F32));
    // Descriptions only, as in the test above; the allocators below provide the memory for the
    // tensors.
    ggml_context * ctx = ggml_init({64 * 1024 * 1024, nullptr, true});
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.primary_backend));
    wh::CrossKvGraph cross = wh::build_cross_kv_graph_batched(ctx, m.weights, m.hparams, kv, T, B);
    ASSERT_NE(cross.graph, nullptr);
    // The input tensor has no memory until the graph is allocated, so this has to come before the
    // encoder output is copied in.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, cross.graph));
    std::vector<float> both(enc);
    // The batch is laid out one utterance after the other, here the same output twice: 2 * 100 *
    // 32 = 6400 floats.
    both.insert(both.end(), enc.begin(), enc.end());
    ggml_backend_tensor_set(cross.encoder_out, both.data(), 0, both.size() * sizeof(float));
    // Computing this graph is what fills the cross keys and values of `kv`; the steps below read
    // them, so it must run first.
    ASSERT_EQ(ggml_backend_graph_compute(m.primary_backend, cross.graph), GGML_STATUS_SUCCESS);

    wh::StepGraph g = wh::build_step_graph_batched(ctx, m.weights, m.hparams, kv, N, T, B, 1);
    ASSERT_NE(g.graph, nullptr);
    // The step graph gets its own allocator and is allocated once, then computed again for each
    // token with new inputs.
    ggml_gallocr_t step_alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.primary_backend));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(step_alloc, g.graph));
    std::vector<float> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Both utterances get the same token, the same position and the same cache row, so their
        // results must agree with the single run.
        const int32_t ids[] = {tokens[i], tokens[i]};
        const int32_t pos[] = {static_cast<int32_t>(i), static_cast<int32_t>(i)};
        // The inputs are copied as raw bytes, so the element types must be those of the graph's
        // tensors: 64-bit here, 32-bit for the ids and positions, and half precision for the
        // masks.
        const int64_t rows[] = {static_cast<int64_t>(i), static_cast<int64_t>(i)};
        ggml_backend_tensor_set(g.token_id, ids, 0, sizeof ids);
        ggml_backend_tensor_set(g.pos_id, pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, rows, 0, sizeof rows);
        std::vector<ggml_fp16_t> self(static_cast<size_t>(N * B)), cross_mask(static_cast<size_t>(T * B));
        for (int b = 0; b < B; ++b) {
            for (int j = 0; j < N; ++j) {
                // 0 lets a row take part in attention and minus infinity removes it. At step 2
                // rows 0 to 2 are open and rows 3 to 31, which hold no token yet, are closed. Row
                // 2 is open because the step stores its own token there.
                self[static_cast<size_t>(b * N + j)] =
                    ggml_fp32_to_fp16(j <= static_cast<int>(i) ? 0.0f : -INFINITY);
            }
            for (int j = 0; j < T; ++j) {
                // Both utterances fill all 100 encoder positions, so nothing is hidden.
                cross_mask[static_cast<size_t>(b * T + j)] = ggml_fp32_to_fp16(0.0f);
            }
        }
        ggml_backend_tensor_set(g.mask, self.data(), 0, self.size() * sizeof(ggml_fp16_t));
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(ggml_backend_graph_compute(m.primary_backend, g.graph), GGML_STATUS_SUCCESS);
    }
    // Read once after the loop, because only the last step is compared: two rows of 128 logits,
    // 256 floats.
    out.resize(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, out.data(), 0, out.size() * sizeof(float));
    const size_t V = static_cast<size_t>(m.hparams.vocab_size);
    for (int b = 0; b < B; ++b) {
        // Cuts out one utterance's row: for `b` = 1 these are the values from 128 up to 256.
        const std::vector<float> row(out.begin() + b * static_cast<std::ptrdiff_t>(V),
                                     out.begin() + (b + 1) * static_cast<std::ptrdiff_t>(V));
        // A relative tolerance and not equal bits, since the batched graph may round its sums
        // differently.
        EXPECT_LT(relative_rms(row, expected), 1e-5) << b;
    }
    ggml_gallocr_free(step_alloc);
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
}

// One call of the prompt builder. The terms may contain empty strings and the prompt may be null;
// `budget` is counted in tokens. `text` is compared only when the expected status is OK.
struct GlossaryCase {
    const char * name;
    std::vector<const char *> terms;
    const char * prompt;
    int budget;
    murmex_status status;
    const char * text;    // what the tokens decode to
    const char * message; // a line the call logs, or empty
};

class WhisperGlossary : public ::testing::TestWithParam<GlossaryCase> {};

TEST_P(WhisperGlossary, FitsTheBudget) {
    // Loaded once for all cases and only read by them. It also has to be loaded before the capture
    // below starts, or its own log lines would break the cases that expect silence.
    static ModelPtr model = load_small(SmallModel{});
    ASSERT_NE(model, nullptr);
    const GlossaryCase & c = GetParam();
    murmex_run_params params;
    murmex_run_params_init(&params);
    // The parameters only point into the case, which is a static table entry and outlives the
    // call.
    params.vocabulary = c.terms.data();
    params.n_vocabulary = static_cast<int32_t>(c.terms.size());
    params.prompt = c.prompt;
    LogCapture log;
    std::vector<int32_t> out;
    EXPECT_EQ(wh::build_vocabulary_prompt(whisper(model), params, c.budget, small_eot, out), c.status);
    // After a refusal the contents of `out` are not checked.
    if (c.status == MURMEX_STATUS_OK) {
        EXPECT_EQ(whisper(model).vocab.decode(out.data(), static_cast<int32_t>(out.size())), c.text);
    }
    if (std::string(c.message).empty()) {
        // An empty message is a strict demand: the call must log nothing at all.
        EXPECT_TRUE(log.lines.empty());
    } else {
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

// The cases fix how terms and context share the budget. An empty term leaves no stray comma, and
// the context is trimmed and joined by one space. When the context is too long its start is
// dropped: "abcdef" with a budget of 3 leaves "def". With a budget of 0 both terms go and the log
// says so. The text of a control token is refused in a term as well as in the prompt, so neither
// can insert such a token.
const GlossaryCase glossary_cases[] = {
    {"blank_prompt", {}, "   ", 100, MURMEX_STATUS_OK, "", ""},
    {"empty_term_skipped",
     {"Tarvo", "", "ggml"},
     nullptr,
     100,
     MURMEX_STATUS_OK,
     " Glossary: Tarvo, ggml",
     ""},
    {"context_trimmed", {}, "  hello  ", 100, MURMEX_STATUS_OK, " hello", ""},
    {"terms_then_context", {"ab"}, "cd", 100, MURMEX_STATUS_OK, " Glossary: ab cd", ""},
    {"zero_budget", {"Tarvo", "ggml"}, "context", 0, MURMEX_STATUS_OK, "", "dropped 2 of 2 vocabulary terms"},
    {"context_keeps_its_end", {}, "abcdef", 3, MURMEX_STATUS_OK, "def", "whisper run"},
    {"control_piece_in_term",
     {"<|startoftranscript|>"},
     nullptr,
     100,
     MURMEX_STATUS_INVALID_ARGUMENT,
     "",
     "<|startoftranscript|>"},
    {"control_piece_in_prompt", {}, "say <|en|>", 100, MURMEX_STATUS_INVALID_ARGUMENT, "", "<|en|>"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WhisperGlossary, ::testing::ValuesIn(glossary_cases),
                         [](const auto & info) { return std::string(info.param.name); });

} // namespace
} // namespace whisper_test
