// Block-local Shaw attention against a PyTorch composition (tools/reference), by both positional paths.

#include "blocks/shaw_attention.h"
#include "golden_file.h"
#include "../log_capture.h"

namespace blocks_test {
using murmex_test::LogCapture;
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using namespace blocks_test;
namespace gc = murmex::granite_conformer;

// Runs the same weights, input and mask through both positional paths and holds each to one golden
// output, so the paths are tied to each other as well as to the reference. Only the last argument
// of shaw_block_attn differs between the passes.
TEST(ShawGolden, IndexMatrixAndDistanceListPathsMatch) {
    GoldenFile g("shaw.gguf");
    ASSERT_TRUE(g.ok());
    const int d = g.i32("d");
    const int heads = g.i32("heads");
    const int dh = g.i32("head_dim");
    const int c = g.i32("block");
    const int nb = g.i32("blocks");
    const int t = g.i32("frames");
    const int max_pos = g.i32("max_pos");
    gc::ShawWeights w{g.tensor("norm_w"),  g.tensor("norm_b"), g.tensor("q_w"),  g.tensor("kv_w"),
                      g.tensor("rel_emb"), g.tensor("out_w"),  g.tensor("out_b")};
    // Maps a signed distance to a row of the embedding table: distances beyond max_pos share the
    // end rows, and the shift makes the result run from 0 to 2 * max_pos. With max_pos = 4, a
    // distance of -6 gives row 0 and 3 gives row 7.
    auto row_of = [&](int dist) { return std::clamp(dist, -max_pos, max_pos) + max_pos; };
    for (bool use_distances : {false, true}) {
        SCOPED_TRACE(use_distances ? "distance list" : "index matrix");
        CpuRunner run;
        ggml_context * ctx = run.ctx();
        ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t, 1);
        // Holds the frames that round t up to whole blocks: t = 10 with three blocks of 4 needs 2.
        ggml_tensor * pad = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, c * nb - t, 1);
        ggml_tensor * index = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, c, c);
        ggml_tensor * dists = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * c - 1);
        ggml_tensor * mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c, c, nb);
        for (ggml_tensor * in : {x, pad, index, dists, mask}) {
            ggml_set_input(in);
        }
        ggml_tensor * out = gc::shaw_block_attn(ctx, x, pad, index, mask, w, heads, dh, 1e-5f, c, nb, t,
                                                use_distances ? dists : nullptr);
        ASSERT_NE(out, nullptr);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        ASSERT_TRUE(run.allocate(gf));
        set_values(x, g.values("in"));
        // A tensor that the built graph does not use can be left without a buffer, and ggml
        // refuses to write to one, hence the checks here and on the two positional inputs.
        if (pad->buffer != nullptr) {
            set_values(pad, std::vector<float>(static_cast<size_t>(ggml_nelements(pad)), 0.0f));
        }
        std::vector<int32_t> idx(static_cast<size_t>(c * c));
        for (int i = 0; i < c; ++i) {
            for (int j = 0; j < c; ++j) {
                idx[static_cast<size_t>(i * c + j)] = row_of(i - j);
            }
        }
        std::vector<int32_t> dl(static_cast<size_t>(2 * c - 1));
        // Lists each distance in a block once, from c - 1 down to -(c - 1), so entry c - 1 - i + j
        // equals the matrix entry (i, j).
        for (int p = 0; p < 2 * c - 1; ++p) {
            dl[static_cast<size_t>(p)] = row_of(c - 1 - p);
        }
        if (index->buffer != nullptr) {
            ggml_backend_tensor_set(index, idx.data(), 0, idx.size() * sizeof(int32_t));
        }
        if (dists->buffer != nullptr) {
            ggml_backend_tensor_set(dists, dl.data(), 0, dl.size() * sizeof(int32_t));
        }
        std::vector<float> m(static_cast<size_t>(c * c * nb), 0.0f);
        for (int n = 0; n < nb; ++n) {
            for (int i = 0; i < c; ++i) {
                for (int j = 0; j < c; ++j) {
                    // Column j of block n is frame n * c + j. With t = 10 and c = 4, columns 2 and
                    // 3 of block 2 are padding and are masked for all query rows.
                    if (n * c + j >= t) {
                        m[static_cast<size_t>((n * c + i) * c + j)] = -std::numeric_limits<float>::infinity();
                    }
                }
            }
        }
        set_values(mask, m);
        ASSERT_TRUE(run.compute(gf));
        EXPECT_LT(max_abs_diff(get_values(out), g.values("out")), 1e-4f);
    }
}

// Ten frames in three blocks of 4 leave two to pad, so a null padding tensor must give a null
// result and a logged message.
TEST(ShawGolden, MissingZeroPaddingIsReported) {
    GoldenFile g("shaw.gguf");
    ASSERT_TRUE(g.ok());
    gc::ShawWeights w{g.tensor("norm_w"),  g.tensor("norm_b"), g.tensor("q_w"),  g.tensor("kv_w"),
                      g.tensor("rel_emb"), g.tensor("out_w"),  g.tensor("out_b")};
    CpuRunner run;
    ggml_tensor * x = ggml_new_tensor_3d(run.ctx(), GGML_TYPE_F32, 16, 10, 1);
    LogCapture logs;
    EXPECT_EQ(gc::shaw_block_attn(run.ctx(), x, nullptr, nullptr, nullptr, w, 2, 8, 1e-5f, 4, 3, 10, nullptr),
              nullptr);
    EXPECT_TRUE(logs.contains("granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"));
}

} // namespace
