// Loading rules of the streaming Moonshine family on small models with seeded random weights.

#include "arch/moonshine_streaming/model.h"
#include "core/gguf_file.h"
#include "loaded_model.h"
#include "small_model.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <unistd.h>

namespace moonshine_streaming_test {
namespace {

namespace ms = murmex::moonshine_streaming;

// SmallModel::write stores none of the encoder_hidden_size, n_kv_heads, partial_rotary_factor,
// rope_theta and cmvn_eps keys, so the values checked here are the loader's own fallbacks. The
// key-value head counts take the 4 heads the file gives, and the hidden size takes the encoder
// width of 32.
TEST(MoonshineStreamingLoad, SmallModelLoadsWithTheDefaultsOfOptionalKeys) {
    Loaded m;
    ASSERT_EQ(m.open(SmallModel{}), MURMEX_STATUS_OK);
    const ms::HParams & hp = m.typed().hparams;
    EXPECT_EQ(hp.enc_n_kv_heads, 4);
    EXPECT_EQ(hp.dec_n_kv_heads, 4);
    EXPECT_EQ(hp.encoder_hidden_size, 32);
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
    // Each encoder layer has two entries in this list, so the four values belong to two layers.
    EXPECT_EQ(hp.sliding_windows, (std::vector<int32_t>{4, 2, 3, 0}));
    EXPECT_EQ(m.typed().variant, "moonshine-streaming");
    // The projection is present because the encoder is 32 wide and the decoder 64.
    EXPECT_NE(m.typed().weights.adapter_proj, nullptr);
    // The output matrix is a tensor of its own, not a second pointer to the token embedding; the
    // tied_embeddings row below shows that sharing is refused.
    EXPECT_NE(m.typed().weights.lm_head, m.typed().weights.token_embd);

    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    ASSERT_EQ(murmex_model_get_capabilities(m.model, &caps), MURMEX_STATUS_OK);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 256 * 20) << "256 positions of 20 ms frames";
    EXPECT_EQ(caps.max_timestamp_kind, 0);
    EXPECT_EQ(caps.supports_streaming, 1);
}

// Unlike the tests that go through Loaded, this one takes the library's public entry from a path
// to a model, so the family has to be found from the file itself.
TEST(MoonshineStreamingLoad, LibraryLoadsTheRecogniserWithItsStream) {
    TempFile file("model.gguf");
    std::string why;
    ASSERT_TRUE(SmallModel{}.write(file.path, why)) << why;
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    ASSERT_EQ(murmex_model_load_file(file.path.c_str(), &load, &model), MURMEX_STATUS_OK);
    // One kind is tried in three slots and a second kind in the stream slot. Acceptance depends on
    // the pair: the right kind in the run or diarize slot is turned down just like a foreign kind
    // in the stream slot.
    const struct {
        int slot;
        uint32_t kind;
        int accepted;
    } kinds[] = {{MURMEX_EXT_STREAM, MURMEX_EXT_KIND_MSST, 1},
                 {MURMEX_EXT_RUN, MURMEX_EXT_KIND_MSST, 0},
                 {MURMEX_EXT_DIARIZE, MURMEX_EXT_KIND_MSST, 0},
                 {MURMEX_EXT_STREAM, MURMEX_EXT_KIND_PKST, 0}};
    for (const auto & k : kinds) {
        EXPECT_EQ(murmex_model_accepts_ext_kind(model, k.slot, k.kind), k.accepted)
            << k.slot << " " << k.kind;
    }
    murmex_session * session = nullptr;
    ASSERT_EQ(murmex_session_init(model, nullptr, &session), MURMEX_STATUS_OK);
    // Null for both parameter blocks is accepted, so a stream can begin on defaults alone.
    EXPECT_EQ(murmex_stream_begin(session, nullptr, nullptr), MURMEX_STATUS_OK);
    // The session is freed before the model it was made from, the same order as in the destructors
    // of Loaded and ReferenceModel.
    murmex_session_free(session);
    murmex_model_free(model);
}

// A bare murmex_model belongs to no family. init_context has to refuse it before using it as a
// streaming Moonshine model, and must leave the caller's session pointer null.
TEST(MoonshineStreamingLoad, ForeignModelGetsNoSession) {
    murmex_model other;
    murmex_session * session = nullptr;
    EXPECT_EQ(ms::init_context(&other, nullptr, &session), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

// With 80-sample input frames one position covers 320 samples, or 20 ms at 16 kHz, so 448
// positions give 8960 ms and a single one gives 20. The 16000-sample row is the case where the
// position count no longer decides. No positions give a length of 0, not an error.
TEST(MoonshineStreamingLoad, LongestInputIsTheSmallerOfThePositionAndFrameBounds) {
    ms::HParams hp;
    const struct {
        int positions, frame_len;
        int64_t ms;
    } cases[] = {{448, 80, 8960}, {448, 16000, 112000}, {1, 80, 20}, {0, 80, 0}};
    for (const auto & c : cases) {
        hp.max_position_embeddings = c.positions;
        hp.frame_len = c.frame_len;
        EXPECT_EQ(ms::max_audio_ms(hp), c.ms) << c.positions << " x " << c.frame_len;
    }
}

// The kv_type number passes unchanged from Loaded::open into the session parameters. Types 0 and 1
// both end as 32-bit floats and only 2 gives half precision.
TEST(MoonshineStreamingLoad, CacheTypeFollowsTheSessionKvType) {
    const struct {
        int kv_type;
        ggml_type element;
    } cases[] = {{0, GGML_TYPE_F32}, {1, GGML_TYPE_F32}, {2, GGML_TYPE_F16}};
    for (const auto & c : cases) {
        Loaded m;
        ASSERT_EQ(m.open(SmallModel{}, c.kv_type), MURMEX_STATUS_OK);
        auto & session = *static_cast<ms::MoonshineStreamingSession *>(m.session);
        // The cache is built by hand for 7 encoder frames, so its shape can be checked without
        // running any audio.
        ASSERT_EQ(ms::ensure_kv_cache(session, m.typed(), 7), MURMEX_STATUS_OK);
        EXPECT_EQ(session.kv.self_k->type, c.element) << c.kv_type;
        // The self-attention cache is sized by the model: 256 positions, width 64, 2 layers. The
        // cross-attention cache is sized by the input, so its first factor is the frame count,
        // here 7 x 64 x 2 = 896 values.
        EXPECT_EQ(ggml_nelements(session.kv.self_k), 256 * 64 * 2);
        EXPECT_EQ(ggml_nelements(session.kv.cross_v), 7 * 64 * 2);
        // The same frame count keeps the cache and only rewinds it.
        session.kv.n_past = 3;
        // Both marks of a used cache are set by hand, so the checks after the next call can tell a
        // rewind from a cache that was never touched.
        session.kv.cross_ready = true;
        ggml_tensor * const kept = session.kv.self_k;
        ASSERT_EQ(ms::ensure_kv_cache(session, m.typed(), 7), MURMEX_STATUS_OK);
        // An unchanged tensor pointer shows that the storage was kept, not freed and built again
        // at the same size.
        EXPECT_EQ(session.kv.self_k, kept);
        EXPECT_EQ(session.kv.n_past, 0);
        EXPECT_FALSE(session.kv.cross_ready);
        // Another frame count no longer fits the cross-attention tensors, so they are made anew
        // with 9 x 64 x 2 = 1152 values.
        ASSERT_EQ(ms::ensure_kv_cache(session, m.typed(), 9), MURMEX_STATUS_OK);
        EXPECT_EQ(ggml_nelements(session.kv.cross_k), 9 * 64 * 2);
    }
}

// The converter's files from the transformers class: the adapter projection follows the widths.
TEST(MoonshineStreamingLoad, ConvertedReferenceModelsLoad) {
    // The two files cover both sides of the adapter: one has a projection and no head padding, the
    // other has no projection and pads to a multiple of 32. A head width of 20 is not a multiple
    // of 32, so that file also shows that enc_head_dim keeps the unpadded width.
    const struct {
        const char * file;
        bool proj;
        int pad_multiple, enc_head_dim;
    } cases[] = {{"small-F32.gguf", true, 0, 8}, {"equal-F32.gguf", false, 32, 20}};
    for (const auto & c : cases) {
        const std::string path = std::string(MOONSHINE_STREAMING_GOLDEN_DIR) + "/" + c.file;
        murmex::GgufFile gguf;
        ASSERT_EQ(murmex::GgufFile::open(gguf, path.c_str()), MURMEX_STATUS_OK) << path;
        murmex_model_load_params load;
        murmex_model_load_params_init(&load);
        load.backend = MURMEX_BACKEND_CPU;
        murmex_model * model = nullptr;
        ASSERT_EQ(ms::load_model(gguf, load, &model), MURMEX_STATUS_OK) << c.file;
        const auto & typed = *static_cast<const ms::MoonshineStreamingModel *>(model);
        EXPECT_EQ(typed.hparams.adapter_has_proj, c.proj) << c.file;
        // The flag and the tensor pointer are checked apart, since code that trusts the flag would
        // otherwise follow a null pointer.
        EXPECT_EQ(typed.weights.adapter_proj != nullptr, c.proj) << c.file;
        EXPECT_EQ(typed.hparams.pad_head_dim_to_multiple_of, c.pad_multiple) << c.file;
        EXPECT_EQ(typed.hparams.enc_head_dim, c.enc_head_dim) << c.file;
        EXPECT_EQ(typed.hparams.frame_len, 80) << c.file;
        EXPECT_EQ(typed.hparams.sliding_windows, (std::vector<int32_t>{4, 2, 3, 0})) << c.file;
        murmex_model_free(model);
    }
}

// One row of the table: an edit to the small model and the outcome it must have. The name becomes
// part of the test's name, so it has to be unique and made of letters, digits and underscores
// only.
struct Fault {
    const char * name;
    std::function<void(SmallModel &)> change;
    const char * message; // empty: the file loads
};

// The fixture holds no state; it only ties the test to the Fault parameter type.
class MoonshineStreamingLoadFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(MoonshineStreamingLoadFaults, AreRefusedWithTheirMessage) {
    const Fault & f = GetParam();
    SmallModel spec;
    f.change(spec);
    // The log is captured before the model is opened, as the refusal is written during the load.
    // Being declared ahead of Loaded, it is also destroyed after it, so lines written while the
    // model is freed still reach a live object.
    LogLines log;
    Loaded m;
    const murmex_status status = m.open(spec);
    // Rows without a message sit beside the faults they resemble and show that the check does not
    // refuse too much.
    if (std::string(f.message).empty()) {
        EXPECT_EQ(status, MURMEX_STATUS_OK);
        return;
    }
    EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    // A refused load must not hand out a half-built model.
    EXPECT_EQ(m.model, nullptr);
    // The message is searched as a part of a line, so a row may give just the stretch that
    // identifies the check. The level must match too: the same text as a warning would fail.
    EXPECT_TRUE(log.contains(f.message, MURMEX_LOG_ERROR)) << f.message;
}

using Edit = std::function<void(test_support::GgufWriter &)>;

// Wraps a change to the writer as a change to the small model. SmallModel::write calls it after
// the last key and tensor are in place, so the edit has the final word over what the fields
// produced.
std::function<void(SmallModel &)> edit(Edit e) {
    return [e](SmallModel & s) { s.edit = e; };
}
std::function<void(SmallModel &)> set_u32(const char * key, uint32_t value) {
    // The lambda keeps the key's pointer and not its text, so callers pass string literals, which
    // outlive the table.
    return edit([key, value](test_support::GgufWriter & w) {
        w.set_u32(std::string("stt.moonshine_streaming.") + key, value);
    });
}
// Serves mostly for optional keys that SmallModel::write leaves out, where the edit adds the key.
// A partial_rotary_factor of 0.05 on the decoder's 16-wide heads gives 0.8 dimensions, less than
// the two that one rotated pair needs.
std::function<void(SmallModel &)> set_f32(const char * key, float value) {
    return edit([key, value](test_support::GgufWriter & w) {
        w.set_f32(std::string("stt.moonshine_streaming.") + key, value);
    });
}
// Used for switches that the loader reads but supports only when false, so the rows set them to
// true.
std::function<void(SmallModel &)> set_bool(const char * key, bool value) {
    return edit([key, value](test_support::GgufWriter & w) {
        w.set_bool(std::string("stt.moonshine_streaming.") + key, value);
    });
}

// Rows change the file in one of two ways. Setting fields of SmallModel keeps keys and tensors in
// step, while edit and the set_ helpers touch the keys alone and so can make them disagree with
// the tensors. Limits are tried one step outside: with 64 vocabulary entries the last valid id is
// 63, so an end token of 64 is refused.
const Fault faults[] = {
    {"no_kv_heads_key_is_fine", [](SmallModel &) {}, ""},
    {"kv_heads_as_string",
     edit([](test_support::GgufWriter & w) { w.set_str("stt.moonshine_streaming.encoder.n_kv_heads", "4"); }),
     "moonshine_streaming: optional KV \"stt.moonshine_streaming.encoder.n_kv_heads\" has wrong type"},
    {"windows_one_short",
     [](SmallModel & s) {
         // Two encoder layers need 2 x 2 = 4 entries, and this list has 3.
         s.windows = {4, 2, 3};
     },
     "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
    {"windows_as_floats", edit([](test_support::GgufWriter & w) {
         // The values are the valid ones, so only the element type can be the reason for the
         // refusal.
         const float windows[] = {4, 2, 3, 0};
         w.set_array("stt.moonshine_streaming.encoder.sliding_windows", GGUF_TYPE_FLOAT32, windows, 4);
     }),
     "\"stt.moonshine_streaming.encoder.sliding_windows\" missing or wrong type"},
    {"windows_as_int32", edit([](test_support::GgufWriter & w) {
         // Signed elements are accepted as well as the unsigned ones SmallModel::write stores.
         const int32_t windows[] = {4, 2, 3, 0};
         w.set_array("stt.moonshine_streaming.encoder.sliding_windows", GGUF_TYPE_INT32, windows, 4);
     }),
     ""},
    {"window_past_the_positions",
     [](SmallModel & s) {
         // The limit is the model's 256 positions, so 257 is the first value refused, and the
         // message names the entry by its index.
         s.windows = {4, 2, 257, 0};
     },
     "sliding_windows[2]\" = 257 is outside [0, 256]"},
    {"negative_window",
     [](SmallModel & s) {
         // The list is stored with an unsigned element type, so -1 reaches the file as 4294967295.
         // The row therefore matches only the range in the message and not the number printed
         // before it.
         s.windows = {4, -1, 3, 0};
     },
     "is outside [0, 256]"},
    {"no_proj_tensor_without_the_flag",
     [](SmallModel & s) {
         // Without a projection the encoder's output enters the decoder directly, so the decoder
         // width drops to the encoder's 32. Two heads keep the head width at 32 / 2 = 16, as it is
         // with 64 and 4.
         s.adapter_proj = false;
         s.d = 32;
         s.heads = 2;
     },
     ""},
    {"no_proj_tensor_with_the_flag", [](SmallModel & s) { s.omit = {"adapter.proj.weight"}; },
     "adapter.proj.weight"},
    {"lm_head_missing", [](SmallModel & s) { s.omit = {"dec.lm_head.weight"}; }, "dec.lm_head.weight"},
    {"pos_emb_wrong_rows",
     [](SmallModel & s) {
         // One row short of the 256 positions the keys announce; the tensor exists, so the shape
         // check has to catch it.
         s.reshaped = "adapter.pos_emb.weight";
         s.reshaped_ne = {32, 255};
     },
     "adapter.pos_emb.weight"},
    {"encoder_too_narrow", set_u32("encoder.head_dim", 9),
     "moonshine_streaming: encoder d_model (32) < n_heads (4) * head_dim (9)"},
    // 65536 x 65536 wraps to 0 in 32 bits and would pass a 32-bit comparison.
    {"encoder_product_wraps", edit([](test_support::GgufWriter & w) {
         // Only the keys change. Setting the same counts in the SmallModel fields would also size
         // the attention tensors by their product.
         w.set_u32("stt.moonshine_streaming.encoder.n_heads", 65536);
         w.set_u32("stt.moonshine_streaming.encoder.head_dim", 65536);
     }),
     "encoder d_model (32) < n_heads (65536) * head_dim (65536)"},
    {"decoder_heads_disagree", set_u32("decoder.head_dim", 8),
     "moonshine_streaming: decoder d_model (64) != n_heads (4) * head_dim (8)"},
    {"no_decoder_layers", set_u32("decoder.n_layers", 0),
     "\"stt.moonshine_streaming.decoder.n_layers\" = 0 is outside [1, 1024]"},
    {"frame_len_above_a_second", [](SmallModel & s) { s.frame_len = 16001; },
     "\"stt.moonshine_streaming.encoder.frame_len\" = 16001 is outside [1, 16000]"},
    {"pad_multiple_too_large", set_u32("pad_head_dim_to_multiple_of", 257),
     "pad_head_dim_to_multiple_of\" = 257 is outside [0, 256]"},
    {"eos_is_the_vocab_size", set_u32("eos_token_id", 64), "eos_token_id\" = 64 is outside [0, 63]"},
    {"start_id_past_vocab", set_u32("decoder_start_token_id", 1000), "decoder_start_token_id\" = 1000"},
    {"missing_pad_id", edit([](test_support::GgufWriter & w) {
         // SmallModel::write stores this key every time, so it has to be taken out of the finished
         // key list.
         gguf_remove_key(w.context(), "stt.moonshine_streaming.pad_token_id");
     }),
     "\"stt.moonshine_streaming.pad_token_id\" missing"},
    {"cmvn_eps_zero", set_f32("cmvn_eps", 0.0f), "cmvn_eps\" = 0 is outside"},
    {"cmvn_eps_nan", set_f32("cmvn_eps", std::nanf("")), "cmvn_eps\" = nan is outside"},
    {"rope_theta_infinite", set_f32("rope_theta", std::numeric_limits<float>::infinity()),
     "rope_theta\" = inf is outside"},
    {"rope_theta_negative", set_f32("rope_theta", -1.0f), "rope_theta\" = -1 is outside"},
    {"rope_theta_as_u32", set_u32("rope_theta", 10000),
     "moonshine_streaming: optional KV \"stt.moonshine_streaming.rope_theta\" has wrong type"},
    {"rotary_factor_one", set_f32("partial_rotary_factor", 1.0f), ""},
    {"rotary_factor_zero", set_f32("partial_rotary_factor", 0.0f),
     "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
    {"rotary_factor_rotating_nothing", set_f32("partial_rotary_factor", 0.05f),
     "moonshine_streaming: partial_rotary_factor=0.05 rotates no pair"},
    {"tied_embeddings", set_bool("decoder.tie_word_embeddings", true),
     "moonshine_streaming: tie_word_embeddings=true is not supported"},
    {"attention_bias", set_bool("attention_bias", true),
     "moonshine_streaming: attention_bias=true is not supported"},
    {"encoder_activation", edit([](test_support::GgufWriter & w) {
         w.set_str("stt.moonshine_streaming.encoder.activation", "relu");
     }),
     "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
    {"decoder_activation", edit([](test_support::GgufWriter & w) {
         // The name is valid for the encoder, which shows that the two activations are checked
         // separately.
         w.set_str("stt.moonshine_streaming.decoder.activation", "gelu");
     }),
     "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
    {"mel_frontend", edit([](test_support::GgufWriter & w) { w.set_str("stt.frontend.type", "mel"); }),
     "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
    {"rate_8k", edit([](test_support::GgufWriter & w) { w.set_u32("stt.frontend.sample_rate", 8000); }),
     "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
    {"hidden_size_disagrees", set_u32("encoder_hidden_size", 64),
     "moonshine_streaming: encoder_hidden_size (64) disagrees with encoder.d_model (32)"},
    // Q8_0 rows are blocks of 32, so the input frame is 64 samples here.
    {"q8_matrices",
     [](SmallModel & s) {
         // The embedder's linear matrix has rows of frame_len values; the usual 80 would be two
         // and a half blocks, while 64 is exactly two.
         s.matrix_type = GGML_TYPE_Q8_0;
         s.frame_len = 64;
     },
     ""},
};

// Each row becomes a test of its own, named after the row, so a failure points at the fault and
// the other rows still run.
INSTANTIATE_TEST_SUITE_P(Table, MoonshineStreamingLoadFaults, ::testing::ValuesIn(faults),
                         [](const auto & info) { return std::string(info.param.name); });

} // namespace
} // namespace moonshine_streaming_test
