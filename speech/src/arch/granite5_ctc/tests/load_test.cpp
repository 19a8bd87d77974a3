// Loading rules of the family: the key checks on the converted small model's metadata, and whole loads
// of files derived from it.

#include "fixture.h"

#include "log_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace granite5_ctc_test {
namespace {

using murmex::granite5_ctc::HParams;

// Common prefix of the encoder keys that the cases below edit.
const std::string enc = "stt.granite5_ctc.encoder.";

// The small model's keys with `edit` applied, read by the family's key reader.
murmex_status read_edited(const std::function<void(gguf_context *)> & edit, HParams & hp) {
    // Only read_hparams runs on the edited keys, not load_model, so these cases reach the key
    // checks without building a model.
    return murmex_test::read_edited_keys(small_model_path(), edit, [&](gguf_context * keys) {
        return murmex::granite5_ctc::read_hparams(keys, hp);
    });
}

TEST(Granite5CtcLoad, ConvertedModelLoadsWithTheReferenceGeometry) {
    Loaded m;
    load(small_model_path(), m);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const HParams & hp = m.get().hparams;
    EXPECT_EQ(m.get().variant, "granite5-ctc-small-random");
    EXPECT_EQ(hp.n_layers, 4);
    EXPECT_EQ(hp.hidden, 32);
    // 16 mel bands, doubled by the deltas and doubled again by stacking two frames, make 64.
    EXPECT_EQ(hp.input_dim, 64);
    EXPECT_EQ(hp.output_dim, 24);
    EXPECT_EQ(hp.self_cond_layer, 2);
    EXPECT_EQ(hp.subsample_layers, std::vector<int32_t>{1});
    // One piece for each of the 24 outputs of the head.
    EXPECT_EQ(m.get().vocab.pieces.size(), 24u);
    EXPECT_EQ(m.model->capabilities.max_audio_ms, 0);
    EXPECT_EQ(m.model->capabilities.max_timestamp_kind, MURMEX_TIMESTAMPS_NONE);
    EXPECT_EQ(m.model->capabilities.native_sample_rate, 16000);
    EXPECT_EQ(m.model->features, MURMEX_FEATURE_ASR_RESERVED);
}

TEST(Granite5CtcLoad, AcceptedKeyValues) {
    struct Case {
        const char * what;
        std::function<void(gguf_context *)> edit;
        std::function<void(const HParams &)> check;
    };
    // Several cases sit on the edge of a permitted range. Self-conditioning accepts both 0 and the
    // block count 4, and a max_pos_emb of 3 is the smallest that covers a context of 4, where two
    // frames are at most 3 apart.
    const Case cases[] = {
        {"no subsampling list",
         [](gguf_context * g) { gguf_remove_key(g, (enc + "subsample_layers").c_str()); },
         [](const HParams & hp) { EXPECT_TRUE(hp.subsample_layers.empty()); }},
        {"list out of order is sorted",
         [](gguf_context * g) {
             // The reader has to sort the list itself, as the file may store the blocks in any
             // order.
             const int32_t v[] = {3, 1};
             gguf_set_arr_data(g, (enc + "subsample_layers").c_str(), GGUF_TYPE_INT32, v, 2);
         },
         [](const HParams & hp) {
             EXPECT_EQ(hp.subsample_layers, (std::vector<int32_t>{1, 3}));
         }},
        {"self-conditioning 0",
         [](gguf_context * g) { gguf_set_val_u32(g, (enc + "self_cond_layer").c_str(), 0); },
         [](const HParams & hp) { EXPECT_EQ(hp.self_cond_layer, 0); }},
        {"self-conditioning after the last block",
         [](gguf_context * g) { gguf_set_val_u32(g, (enc + "self_cond_layer").c_str(), 4); },
         [](const HParams & hp) { EXPECT_EQ(hp.self_cond_layer, 4); }},
        {"deltas off with two mels per stacked frame",
         [](gguf_context * g) {
             // Turning deltas off halves the feature width to 16 mel x 2 stack = 32, so input_dim
             // has to change with it or the width check would refuse the file.
             gguf_set_val_bool(g, "stt.frontend.deltas", false);
             gguf_set_val_u32(g, (enc + "input_dim").c_str(), 32);
         },
         [](const HParams & hp) { EXPECT_FALSE(hp.deltas); }},
        {"max_pos_emb exactly context - 1",
         [](gguf_context * g) { gguf_set_val_u32(g, (enc + "max_pos_emb").c_str(), 3); },
         [](const HParams & hp) { EXPECT_EQ(hp.max_pos_emb, 3); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        HParams hp;
        ASSERT_EQ(read_edited(c.edit, hp), MURMEX_STATUS_OK);
        c.check(hp);
    }
}

// All these cases return the same status, so the logged message is what proves that the intended
// rule refused the value.
TEST(Granite5CtcLoad, RefusedKeyValues) {
    struct Case {
        const char * what;
        std::function<void(gguf_context *)> edit;
        const char * message;
    };
    const auto u32 = [](std::string key, uint32_t v) {
        // The key and value are captured by copy because the returned function is stored in a case
        // and called after this helper's arguments are gone.
        return [key, v](gguf_context * g) { gguf_set_val_u32(g, key.c_str(), v); };
    };
    // Most numeric cases lie just outside a limit. Self-conditioning allows 0 to 4, so 5 fails;
    // blank ids run from 0 to 23 for 24 outputs, so 24 fails; and 0x80000000 is 2147483648, one
    // more than an int32_t can hold.
    const Case cases[] = {
        {"subsampling entry equal to the block count",
         [](gguf_context * g) {
             // Blocks are numbered from 0, so 3 is the last valid entry for four blocks.
             // Self-conditioning, by contrast, accepts 4.
             const int32_t v[] = {4};
             gguf_set_arr_data(g, (enc + "subsample_layers").c_str(), GGUF_TYPE_INT32, v, 1);
         },
         "subsample_layers entry 4 out of range [0, 4)"},
        {"subsampling list of strings",
         [](gguf_context * g) {
             // The element type must be checked before the array is read as integers, even when
             // the string looks like a number.
             const char * v[] = {"1"};
             gguf_set_arr_str(g, (enc + "subsample_layers").c_str(), v, 1);
         },
         "subsample_layers has wrong type"},
        {"self-conditioning past the stack", u32(enc + "self_cond_layer", 5),
         "self_cond_layer 5 out of range [0, 4]"},
        {"even kernel", u32(enc + "conv_kernel_size", 4), "conv_kernel_size 4 is even"},
        {"no context", u32(enc + "context_size", 0), "context_size must be positive, got 0"},
        {"position table shorter than the block", u32(enc + "max_pos_emb", 2), "max_pos_emb 2 is below"},
        {"blank outside the head", u32("stt.granite5_ctc.blank_id", 24),
         "blank_id 24 is not below output_dim 24"},
        {"width above INT32_MAX", u32(enc + "hidden", 0x80000000u), "hidden"},
        {"no heads", u32(enc + "n_heads", 0), "n_heads"},
        {"hop 0", u32("stt.frontend.hop_length", 0), "hop_length"},
        {"sample rate 0", u32("stt.frontend.sample_rate", 0), "sample_rate"},
        {"stack factor 3", u32("stt.frontend.stack_factor", 3),
         "unsupported frontend stack_factor 3 (only 2)"},
        {"five-frame deltas", u32("stt.frontend.delta_win_length", 5),
         "unsupported frontend delta_win_length 5"},
        {"features that do not fill input_dim", u32(enc + "input_dim", 32),
         "frontend produces 64 features (16 mel x 2 delta x 2 stack) but encoder.input_dim is 32"},
        {"normalisation per feature",
         [](gguf_context * g) { gguf_set_val_str(g, "stt.frontend.normalize", "per_feature"); },
         "unsupported frontend normalize \"per_feature\""},
        {"symmetric window",
         [](gguf_context * g) { gguf_set_val_str(g, "stt.frontend.window", "hann_symmetric"); },
         "unsupported frontend window"},
        {"slaney filters", [](gguf_context * g) { gguf_set_val_str(g, "stt.frontend.mel_norm", "slaney"); },
         "unsupported frontend mel_norm"},
        {"blank id missing", [](gguf_context * g) { gguf_remove_key(g, "stt.granite5_ctc.blank_id"); },
         "required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
        {"deltas as a number", u32("stt.frontend.deltas", 1),
         "optional KV \"stt.frontend.deltas\" has wrong type"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case keeps a message logged by an earlier one from satisfying
        // the check.
        murmex_test::LogCapture log;
        HParams hp;
        EXPECT_EQ(read_edited(c.edit, hp), MURMEX_STATUS_GGUF_LOAD_ERROR);
        // Prints the last logged line when the check fails; the empty test is needed because
        // back() on an empty vector is undefined.
        EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines.back().second);
    }
}

// These faults show up only in a whole load, where tensors are looked up and compared with the
// keys, so each case writes a real file and opens it.
TEST(Granite5CtcLoad, FileLevelFaults) {
    murmex_test::TempDir dir;
    struct Case {
        const char * what;
        Variant variant;
    };
    // A variant holds a key edit, a tensor edit and the names of tensors to leave out; null means
    // no edit.
    const Case cases[] = {
        {"no window tensor", {nullptr, nullptr, {"frontend.window"}}},
        {"no filterbank tensor", {nullptr, nullptr, {"frontend.mel_filterbank"}}},
        {"a block tensor missing", {nullptr, nullptr, {"enc.blocks.3.conv.bn.running_var"}}},
        {"window longer than the FFT",
         {[](gguf_context * g) { gguf_set_val_u32(g, "stt.frontend.n_fft", 256); }, nullptr, {}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Every case reuses this path. The Loaded from the previous pass is destroyed at the end
        // of the loop body, before the file is written again.
        const std::string path = dir.file("variant.gguf");
        ASSERT_TRUE(write_variant(path, c.variant));
        Loaded m;
        load(path, m);
        EXPECT_EQ(m.status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        // A failed load must not hand back a partly built model.
        EXPECT_EQ(m.model, nullptr);
    }
}

TEST(Granite5CtcLoad, DefaultVariantAndFusedBatchNorm) {
    murmex_test::TempDir dir;
    const std::string path = dir.file("fused.gguf");
    Variant v;
    // Without this key the loader has to fall back to its default variant name, checked below.
    v.keys = [](gguf_context * g) { gguf_remove_key(g, "stt.variant"); };
    // Channel 0 of block 0 becomes the identity norm.
    v.tensors = [](ggml_context * t) {
        const std::pair<const char *, float> values[] = {{"enc.blocks.0.conv.bn.weight", 1.0f},
                                                         {"enc.blocks.0.conv.bn.bias", 0.0f},
                                                         {"enc.blocks.0.conv.bn.running_mean", 0.0f},
                                                         {"enc.blocks.0.conv.bn.running_var", 1.0f}};
        for (const auto & [name, value] : values) {
            // Changes element 0 alone, which is channel 0; the other channels keep their converted
            // values.
            static_cast<float *>(ggml_get_tensor(t, name)->data)[0] = value;
        }
    };
    ASSERT_TRUE(write_variant(path, v));
    Loaded m;
    load(path, m);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    EXPECT_EQ(m.get().variant, "granite-speech-5.0-470m-turboctc");
    const auto & b = m.get().weights.blocks[0];
    // Both start at values that differ from the expected ones, so a read that wrote nothing could
    // not pass.
    float scale = 0.0f;
    float shift = 1.0f;
    ggml_backend_tensor_get(b.bn_scale, &scale, 0, sizeof scale);
    ggml_backend_tensor_get(b.bn_shift, &shift, 0, sizeof shift);
    // Batch norm scales by weight / sqrt(variance + epsilon). With weight 1, variance 1 and
    // epsilon 1e-5 that is 1 / sqrt(1.00001), slightly below 1. The shift is bias - mean x scale,
    // which is exactly 0 here.
    EXPECT_FLOAT_EQ(scale, 1.0f / std::sqrt(1.00001f));
    EXPECT_EQ(shift, 0.0f);
}

TEST(Granite5CtcLoad, SessionsOnlyForThisFamily) {
    Loaded m;
    load(small_model_path(), m);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    murmex_session * session = nullptr;
    const murmex::ArchOps * real = m.model->ops;
    // An empty table at a different address is enough to pass for another family, because the ops
    // pointer is what identifies one.
    const murmex::ArchOps other{};
    m.model->ops = &other;
    EXPECT_EQ(murmex::granite5_ctc::init_context(m.model, nullptr, &session), MURMEX_STATUS_INVALID_ARGUMENT);
    // The real table goes back before the test ends: other is destroyed before m, and the model
    // must not be freed while it points to a dead table.
    m.model->ops = real;
    EXPECT_EQ(session, nullptr);
}

} // namespace
} // namespace granite5_ctc_test
