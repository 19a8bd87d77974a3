// Loading rules of the GigaAM family on small model files with seeded random weights: the keys and their
// checks, the tensor types, the capabilities, and the shapes refused because no run could serve them.

#include "arch/gigaam/gigaam.h"
#include "small_model.h"

#include "support/gguf_writer.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <functional>

namespace gigaam_test {
namespace {

using murmex::gigaam::GigaamModel;

// Frees the model even when a failing ASSERT returns from the test early. The cast in gigaam() is
// unchecked, so it may be used only after a load that returned OK.
struct Owned {
    ~Owned() { murmex_model_free(model); }
    murmex_model * model = nullptr;
    const GigaamModel & gigaam() const { return *static_cast<const GigaamModel *>(model); }
};

// The lambda captures the pointer, not the text, so the key must outlive the edit. The string
// literals passed here do.
std::function<void(test_support::GgufWriter &)> drop(const char * key) {
    return [key](test_support::GgufWriter & w) { gguf_remove_key(w.context(), key); };
}

TEST(GigaamLoad, SmallModelsLoadWithTheirSettingsAndCapabilities) {
    for (const char * kind : {"rnnt", "ctc"}) {
        SCOPED_TRACE(kind);
        SmallModel spec;
        // The head kind is the one setting that differs between the two rounds, so the
        // expectations outside the branch below hold for both heads.
        spec.head_kind = kind;
        Owned m;
        ASSERT_EQ(load_small(spec, &m.model), MURMEX_STATUS_OK);
        const GigaamModel & model = m.gigaam();
        EXPECT_EQ(model.variant, "gigaam-v3-e2e-rnnt");
        EXPECT_EQ(model.capabilities.native_sample_rate, 16000);
        EXPECT_EQ(model.capabilities.max_timestamp_kind, MURMEX_TIMESTAMPS_TOKEN);
        EXPECT_EQ(model.capabilities.max_audio_ms, 25000);
        EXPECT_EQ(model.capabilities.supports_translate, 0);
        EXPECT_EQ(model.features, MURMEX_FEATURE_ASR_RESERVED);
        EXPECT_FALSE(model.hparams.center);
        EXPECT_EQ(model.weights.blocks.size(), 2u);
        // A real transform of n_fft = 64 samples has 64 / 2 + 1 = 33 distinct bins. The window
        // keeps its own length of 48, and the filterbank is stored band after band, 16 rows of 33.
        EXPECT_EQ(model.frontend.n_bins, 33);
        EXPECT_EQ(model.frontend.window.size(), 48u);
        EXPECT_EQ(model.frontend.filterbank.size(), 16u * 33u);
        // Bin 20 of 33 sits in band 20 * 16 / 33 = 9 of the written bank.
        EXPECT_EQ(model.frontend.filterbank[9 * 33 + 20], 1.0f);
        if (std::string(kind) == "ctc") {
            // One row of encoder width 32 for each of the 13 classes. Only the weights of the head
            // in use are filled, so the other head's vectors must stay empty.
            EXPECT_EQ(model.host.ctc_w.size(), 13u * 32u);
            EXPECT_TRUE(model.host.embedding.empty());
        } else {
            EXPECT_EQ(model.host.embedding.size(), 13u * 16u);
            // The 64 rows are four LSTM gates of 16 units each, over an input of 16.
            EXPECT_EQ(model.host.lstm_wx[0].size(), 64u * 16u);
            EXPECT_TRUE(model.host.ctc_w.empty());
        }
    }
    SmallModel named;
    named.variant = "gigaam-test";
    named.matrix_type = GGML_TYPE_F16; // every matrix reaches the host decoders as floats
    Owned m;
    ASSERT_EQ(load_small(named, &m.model), MURMEX_STATUS_OK);
    EXPECT_EQ(m.gigaam().variant, "gigaam-test");
    // The size counts floats, 13 classes by 16, although the file stores the matrix in F16. A raw
    // copy of the bytes would give half as many.
    EXPECT_EQ(m.gigaam().host.joint_out_w.size(), 13u * 16u);
}

// Each case changes one thing in a model that otherwise loads, so the refusal can be traced to
// that change. The expected status also tells a refused file from one that could not be written,
// for which load_small returns MURMEX_STATUS_INVALID_ARGUMENT.
TEST(GigaamLoad, RefusedFiles) {
    struct Case {
        const char * name;
        std::function<void(SmallModel &)> change;
        const char * message; // a part of the logged line, or null
    };
    // Numbers are chosen to break one rule while meeting its neighbours: a width of 24 with 8
    // heads divides evenly, yet leaves 24 / 8 = 3 per head, which is odd. Limits are tested one
    // step beyond, as with a window of 65 for a transform of 64.
    const Case cases[] = {
        {"head kind in upper case", [](SmallModel & s) { s.head_kind = "CTC"; },
         "unsupported stt.gigaam.head_kind=CTC"},
        {"no heads", [](SmallModel & s) { s.heads = 0; }, "invariant d_model % n_heads != 0 (d_model=32, n_heads=0)"},
        {"width not divisible by the heads", [](SmallModel & s) { s.heads = 3; }, "invariant d_model % n_heads"},
        {"relative-position attention",
         [](SmallModel & s) {
             s.edit = [](test_support::GgufWriter & w) { w.set_str("stt.gigaam.encoder.self_attention_model", "rel_pos"); };
         },
         "unsupported self_attention_model=rel_pos (expected rotary)"},
        {"batch norm in the conv module",
         [](SmallModel & s) {
             s.edit = [](test_support::GgufWriter & w) { w.set_str("stt.gigaam.encoder.conv_norm_type", "batch_norm"); };
         },
         "unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"CTC head width unequal to the encoder's",
         [](SmallModel & s) {
             // The width rule belongs to the CTC head, so the head kind has to change along with
             // the key.
             s.head_kind = "ctc";
             s.edit = [](test_support::GgufWriter & w) { w.set_u32("stt.gigaam.head.feat_in", 16); };
         },
         "ctc head.feat_in (16) != encoder.d_model (32)"},
        {"predictor vocabulary unequal to the joint's classes",
         [](SmallModel & s) {
             // Only the key changes; the joint still has its 13 classes.
             s.edit = [](test_support::GgufWriter & w) { w.set_u32("stt.gigaam.predictor.vocab", 12); };
         },
         "pred_vocab (12) != joint_n_classes (13)"},
        {"no dither key, though it is never used", [](SmallModel & s) { s.edit = drop("stt.frontend.dither"); },
         "required KV \"stt.frontend.dither\" missing or wrong type"},
        {"center of another type",
         [](SmallModel & s) { s.edit = [](test_support::GgufWriter & w) { w.set_u32("stt.frontend.center", 1); }; },
         "optional KV \"stt.frontend.center\" has wrong type"},
        // Convolution kernels take F32 or F16 only (a quantised one would need rows of 32).
        {"a BF16 depthwise kernel",
         [](SmallModel & s) { s.types["enc.blocks.1.conv.depthwise.weight"] = GGML_TYPE_BF16; }, nullptr},
        {"a missing tensor", [](SmallModel & s) { s.omit = {"joint.out.bias"}; }, nullptr},
        // Shapes the key list leaves open.
        {"hop of zero", [](SmallModel & s) { s.hop = 0; }, "stt.frontend.hop_length"},
        {"no mel bands",
         [](SmallModel & s) { s.edit = [](test_support::GgufWriter & w) { w.set_u32("stt.frontend.num_mels", 0); }; },
         "stt.frontend.num_mels"},
        {"window longer than the transform", [](SmallModel & s) { s.win_length = 65; }, "win_length (65) > n_fft (64)"},
        {"transform beyond 65536", [](SmallModel & s) { s.n_fft = 65537; }, "stt.frontend.n_fft"},
        {"encoder input unequal to the mel bands", [](SmallModel & s) { s.feat_in = 8; },
         "encoder.feat_in (8) != frontend.num_mels (16)"},
        {"even subsampling kernel", [](SmallModel & s) { s.subs_kernel = 4; }, "even subs_kernel_size"},
        {"even conv kernel", [](SmallModel & s) { s.conv_kernel = 4; }, "even conv_kernel"},
        {"odd head width", [](SmallModel & s) { s.d_model = 24, s.heads = 8; }, "odd head width=3"},
        {"two predictor layers", [](SmallModel & s) { s.pred_layers = 2; }, "predictor.n_layers"},
        {"more blocks than the file holds",
         [](SmallModel & s) {
             // The edit overrides the key while spec.layers keeps its value, so the header claims
             // far more blocks than were written. Such a count has to be refused by the loader
             // before it can drive any work.
             s.edit = [](test_support::GgufWriter & w) { w.set_u32("stt.gigaam.encoder.n_layers", 1000000); };
         },
         "stt.gigaam.encoder.n_layers"},
        {"more blocks than the file's tensors",
         [](SmallModel & s) {
             // A smaller false count, for which the logged line must compare the claim with what
             // the file contains.
             s.edit = [](test_support::GgufWriter & w) { w.set_u32("stt.gigaam.encoder.n_layers", 900); };
         },
         "exceed the file's"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        SmallModel spec;
        c.change(spec);
        // Made afresh for each case and before the load, so a line from an earlier case cannot
        // satisfy this one.
        LogLines log;
        Owned m;
        EXPECT_EQ(load_small(spec, &m.model), MURMEX_STATUS_GGUF_LOAD_ERROR);
        // A refused load must not hand out a partly built model; Owned would otherwise be left
        // holding it.
        EXPECT_EQ(m.model, nullptr);
        if (c.message != nullptr) {
            // On failure the last logged line is printed, which usually shows which other check
            // refused the file first.
            EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines.back());
        }
    }
}

// The counterpart of RefusedFiles: changes near the same rules that must still load. A model with
// no blocks belongs here because loading accepts it, although a run later fails.
TEST(GigaamLoad, AcceptedVariations) {
    const struct {
        const char * name;
        std::function<void(SmallModel &)> change;
    } cases[] = {
        {"no center key", [](SmallModel & s) { s.edit = drop("stt.frontend.center"); }},
        {"a Q8_0 attention projection", [](SmallModel & s) { s.types["enc.blocks.0.attn.linear_q.weight"] = GGML_TYPE_Q8_0; }},
        {"any joint activation name",
         [](SmallModel & s) { s.edit = [](test_support::GgufWriter & w) { w.set_str("stt.gigaam.joint.activation", "tanh"); }; }},
        {"one block", [](SmallModel & s) { s.layers = 1; }},
        {"no blocks", [](SmallModel & s) { s.layers = 0; }},
        {"an empty variant", [](SmallModel & s) { s.edit = [](test_support::GgufWriter & w) { w.set_str("stt.variant", ""); }; }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        SmallModel spec;
        c.change(spec);
        Owned m;
        // ASSERT rather than EXPECT, because the next line dereferences the model.
        ASSERT_EQ(load_small(spec, &m.model), MURMEX_STATUS_OK);
        EXPECT_EQ(m.gigaam().variant, "gigaam-v3-e2e-rnnt");
    }
}

TEST(GigaamLoad, SessionsOnlyForGigaamModels) {
    murmex_session * session = nullptr;
    // A plain base object, not a GigaamModel. init_context has to refuse it and leave the output
    // pointer null instead of treating it as its own type.
    murmex_model other;
    EXPECT_EQ(murmex::gigaam::init_context(&other, nullptr, &session), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

} // namespace
} // namespace gigaam_test
