// ggml's zero padding on the CPU back end, which our patch computes row by row: every element against the
// padded index arithmetic, with padding on both sides of all four dimensions, from a contiguous source and
// from a permuted view (read through its strides), over more threads than some dimensions have rows.

#include "golden_file.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace blocks_test;

struct PadCase {
    const char * name;
    bool permuted;
    int threads;
    int lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3;
};

TEST(GgmlPad, EveryElementIsTheSourceOrZeroForContiguousAndPermutedSources) {
    const PadCase cases[] = {
        {"contiguous, last dimension only", false, 2, 0, 12, 0, 0, 0, 0, 0, 0},
        {"contiguous, every side", false, 3, 2, 3, 1, 2, 1, 1, 1, 2},
        {"permuted view, last dimension only", true, 2, 0, 12, 0, 0, 0, 0, 0, 0},
        {"permuted view, every side, more threads than rows", true, 8, 1, 2, 2, 1, 1, 2, 2, 1},
    };
    // The leaf is [5, 4, 3, 2]; the permuted view swaps its second and third dimensions: [5, 3, 4, 2].
    const int64_t ne[4] = {5, 4, 3, 2};
    std::vector<float> values(5 * 4 * 3 * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = 1.0f + static_cast<float>(i);
    }
    for (const PadCase & c : cases) {
        SCOPED_TRACE(c.name);
        CpuRunner run(16, c.threads);
        ggml_context * ctx = run.ctx();
        ggml_tensor * x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
        ggml_set_input(x);
        ggml_tensor * src = c.permuted ? ggml_permute(ctx, x, 0, 2, 1, 3) : x;
        ggml_tensor * y = ggml_pad_ext(ctx, src, c.lp0, c.rp0, c.lp1, c.rp1, c.lp2, c.rp2, c.lp3, c.rp3);
        ggml_set_output(y);
        ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16, false);
        ggml_build_forward_expand(gf, y);
        ASSERT_TRUE(run.allocate(gf));
        set_values(x, values);
        ASSERT_TRUE(run.compute(gf));
        const std::vector<float> got = get_values(y);
        const int64_t s[4] = {src->ne[0], src->ne[1], src->ne[2], src->ne[3]};
        const int lp[4] = {c.lp0, c.lp1, c.lp2, c.lp3};
        ASSERT_EQ(static_cast<int64_t>(got.size()), ggml_nelements(y));
        size_t at = 0;
        for (int64_t i3 = 0; i3 < y->ne[3]; ++i3) {
            for (int64_t i2 = 0; i2 < y->ne[2]; ++i2) {
                for (int64_t i1 = 0; i1 < y->ne[1]; ++i1) {
                    for (int64_t i0 = 0; i0 < y->ne[0]; ++i0, ++at) {
                        const int64_t j[4] = {i0 - lp[0], i1 - lp[1], i2 - lp[2], i3 - lp[3]};
                        bool inside = true;
                        for (int d = 0; d < 4; ++d) {
                            inside = inside && j[d] >= 0 && j[d] < s[d];
                        }
                        float want = 0.0f;
                        if (inside) {
                            // Back to the leaf's index: the view's dimensions 1 and 2 are the leaf's 2 and 1.
                            const int64_t l1 = c.permuted ? j[2] : j[1];
                            const int64_t l2 = c.permuted ? j[1] : j[2];
                            want = values[static_cast<size_t>(((j[3] * ne[2] + l2) * ne[1] + l1) * ne[0] +
                                                              j[0])];
                        }
                        ASSERT_EQ(got[at], want) << "at " << i0 << "," << i1 << "," << i2 << "," << i3;
                    }
                }
            }
        }
    }
}

} // namespace
