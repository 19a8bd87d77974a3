// SANM layers against a PyTorch composition (tools/reference), and the sinusoidal table.

#include "blocks/sanm.h"
#include "golden_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace blocks_test;
namespace sanm = murmex::sanm;

// The weights only point at tensors owned by `g`, so `g` must outlive every graph built from them.
// A name absent from the file leaves its field null.
sanm::LayerWeights bind(const GoldenFile & g, const std::string & p) {
    sanm::LayerWeights w;
    w.norm1_w = g.tensor(p + ".norm1_w");
    w.norm1_b = g.tensor(p + ".norm1_b");
    w.qkv_w = g.tensor(p + ".qkv_w");
    w.qkv_b = g.tensor(p + ".qkv_b");
    w.out_w = g.tensor(p + ".out_w");
    w.out_b = g.tensor(p + ".out_b");
    w.fsmn_kernel = g.tensor(p + ".fsmn");
    w.norm2_w = g.tensor(p + ".norm2_w");
    w.norm2_b = g.tensor(p + ".norm2_b");
    w.ff_w1 = g.tensor(p + ".ff_w1");
    w.ff_b1 = g.tensor(p + ".ff_b1");
    w.ff_w2 = g.tensor(p + ".ff_w2");
    w.ff_b2 = g.tensor(p + ".ff_b2");
    return w;
}

// Chains the two layer kinds in one graph and checks both outputs, so an error in the first layer
// can be told from one in the second.
TEST(SanmGolden, FirstAndRegularLayersMatchForOneUtteranceAndABatch) {
    GoldenFile g("sanm.gguf");
    ASSERT_TRUE(g.ok());
    const sanm::LayerWeights first = bind(g, "first");
    const sanm::LayerWeights layer = bind(g, "layer");
    for (int batch : {1, 2}) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(testing::Message() << "batch " << batch << (flash ? " flash" : " plain"));
            const std::string p = batch == 1 ? "b1" : "b2";
            const ggml_tensor * in = g.tensor(p + ".in");
            // A new runner for each combination keeps contexts and buffers from carrying over
            // between graphs.
            CpuRunner run;
            ggml_tensor * x = ggml_new_tensor_3d(run.ctx(), GGML_TYPE_F32, in->ne[0], in->ne[1], in->ne[2]);
            ggml_set_input(x);
            sanm::LayerConfig cfg;
            cfg.n_heads = g.i32("n_heads");
            cfg.n_feat = g.i32("n_feat");
            cfg.fsmn_kernel_size = g.i32("kernel");
            cfg.flash = flash ? 1 : 0;
            ggml_tensor * h = sanm::encoder_layer_first(run.ctx(), x, first, cfg);
            // `h` is also read by the next layer; without the output mark the allocator could
            // reuse its memory for later nodes, and get_values(h) would read overwritten data.
            ggml_set_output(h);
            ggml_tensor * y = sanm::encoder_layer(run.ctx(), h, layer, cfg);
            ggml_cgraph * gf = ggml_new_graph(run.ctx());
            ggml_build_forward_expand(gf, y);
            ASSERT_TRUE(run.allocate(gf));
            set_values(x, g.values(p + ".in"));
            ASSERT_TRUE(run.compute(gf));
            // The flash path is allowed twenty times the difference of the plain one.
            const float tol = flash ? 2e-3f : 1e-4f;
            EXPECT_LT(max_abs_diff(get_values(h), g.values(p + ".first_out")), tol);
            EXPECT_LT(max_abs_diff(get_values(y), g.values(p + ".layer_out")), tol);
        }
    }
}

// Each row holds its sines first, then its cosines. At width 4 the two frequencies are 1 and 1e-4,
// so row 0 (position 1) is sin(1), sin(1e-4), cos(1), cos(1e-4), and t[4] opens row 1 with sin(2).
TEST(SanmTable, SinusoidalRowsStartAtPositionOne) {
    float t[8];
    sanm::sinusoidal_positions(t, 4, 2);
    EXPECT_FLOAT_EQ(t[0], std::sin(1.0f));
    EXPECT_FLOAT_EQ(t[1], static_cast<float>(std::sin(1e-4)));
    EXPECT_FLOAT_EQ(t[2], std::cos(1.0f));
    EXPECT_FLOAT_EQ(t[3], static_cast<float>(std::cos(1e-4)));
    EXPECT_FLOAT_EQ(t[4], std::sin(2.0f));
    float odd[10];
    // Width 5 still has two sines and two cosines, so the cosines start at column 2 and column 4
    // is left over.
    sanm::sinusoidal_positions(odd, 5, 2);
    EXPECT_EQ(odd[4], 0.0f); // an odd width leaves the last column 0
    EXPECT_FLOAT_EQ(odd[2], std::cos(1.0f));
    // Filled with ones so that the zero expected below must have been written by the call.
    float narrow[3] = {1, 1, 1};
    sanm::sinusoidal_positions(narrow, 3, 1);
    EXPECT_EQ(narrow[0], 0.0f);
}

} // namespace
