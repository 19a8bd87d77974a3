// Binding the tensors of a Canary model file by name, type and shape.

#include "arch/canary/weights.h"
#include "fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace canary_test {
namespace {

using murmex::canary::Weights;

// Runs once without and once with the projection. The second pass widens the encoder to 48 against
// a decoder of 16, so the projection has to be a true 48 to 16 matrix rather than a square one.
TEST(CanaryBind, EveryTensorBinds) {
    for (const bool proj : {false, true}) {
        Geometry g;
        // Two layers in each stack let the checks below look at index 1, which shows that the
        // layer number goes into the tensor names and not just layer 0 binds.
        g.enc_layers = 2;
        g.dec_layers = 2;
        g.proj = proj;
        if (proj) {
            g.enc_d = 48;
        }
        const Context ctx = make_tensors(g);
        Weights w;
        ASSERT_EQ(murmex::canary::bind_tensors(ctx.get(), hparams_of(g), w), MURMEX_STATUS_OK);
        ASSERT_EQ(w.encoder.layers.size(), 2u);
        ASSERT_EQ(w.layers.size(), 2u);
        EXPECT_NE(w.encoder.layers[1].out_norm_b, nullptr);
        EXPECT_NE(w.batch_norms[1].running_var, nullptr);
        EXPECT_NE(w.layers[1].ffn_down_b, nullptr);
        EXPECT_NE(w.token_embed, nullptr);
        EXPECT_NE(w.head_b, nullptr);
        // Without the projection the pointer must stay null.
        EXPECT_EQ(w.proj_w != nullptr, proj);
    }
    Weights w;
    // A null context is the caller's error, so the status differs from the load error that a bad
    // file gives.
    EXPECT_EQ(murmex::canary::bind_tensors(nullptr, hparams_of({}), w), MURMEX_STATUS_INVALID_ARGUMENT);
}

TensorEdit omit(const char * name) {
    TensorEdit e;
    e.omit = {name};
    return e;
}
TensorEdit retype(const char * name, ggml_type type) {
    TensorEdit e;
    e.retyped = name;
    e.type = type;
    return e;
}
TensorEdit reshape(const char * name, std::vector<int64_t> ne) {
    TensorEdit e;
    e.reshaped = name;
    e.ne = std::move(ne);
    return e;
}

// One broken tensor set: `edit` damages the tensors of `geometry`, and `message` must turn up in
// the error log.
struct BindFault {
    const char * what;
    Geometry geometry;
    TensorEdit edit;
    const char * message;
};

TEST(CanaryBind, FaultsStopWithTheBindersMessage) {
    Geometry with_proj;
    with_proj.proj = true;
    // The numbers follow from the default geometry. A vocabulary of 40 makes 41 embedding rows one
    // too many, 16 positions make a table of 15 one too short, and the pre-encode input is 4
    // channels times 128 / 8 mel bands, 64, so 60 is wrong.
    const std::vector<BindFault> faults = {
        {"projection announced but absent", with_proj, omit("enc.proj.weight"), "enc.proj.weight"},
        {"encoder bias missing",
         {},
         omit("enc.blocks.0.attn.linear_q.bias"),
         "enc.blocks.0.attn.linear_q.bias"},
        {"decoder bias missing", {}, omit("dec.layer.0.ffn.up.bias"), "dec.layer.0.ffn.up.bias"},
        {"token embedding missing",
         {},
         omit("dec.embed.token.weight"),
         "canary: missing tensor \"dec.embed.token.weight\""},
        {"token embedding shape",
         {},
         reshape("dec.embed.token.weight", {16, 41}),
         "canary: dec.embed.token.weight shape [16,41] expected [16,40]"},
        {"token embedding type",
         {},
         retype("dec.embed.token.weight", GGML_TYPE_I32),
         "canary: dec.embed.token.weight has unsupported type i32"},
        {"vector stored as F16", {}, retype("dec.norm.bias", GGML_TYPE_F16), "dec.norm.bias"},
        {"positional table too short", {}, reshape("dec.embed.pos_enc", {16, 15}), "dec.embed.pos_enc"},
        {"pre-encode width", {}, reshape("enc.pre_encode.out.weight", {60, 16}), "enc.pre_encode.out.weight"},
    };
    for (const BindFault & f : faults) {
        SCOPED_TRACE(f.what);
        // A new capture for each fault keeps the message of an earlier one from satisfying a later
        // check.
        murmex_test::LogCapture log;
        const Context ctx = make_tensors(f.geometry, f.edit);
        Weights w;
        // The hyper-parameters come from the unedited geometry, so the edited tensor is the only
        // thing that disagrees with them.
        EXPECT_EQ(murmex::canary::bind_tensors(ctx.get(), hparams_of(f.geometry), w),
                  MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, f.message));
    }
}

} // namespace
} // namespace canary_test
