// The subsampling front's fused 3x3 stride-2 convolutions against a float64 reference on the host, over
// both paddings, channel counts off the vector width, a batch of two with a time mask, absent biases and
// more threads than output rows. The sums have at most 9 x 9 terms of unit size, so 2e-5 of the output's
// magnitude leaves room for F32 rounding and none for a lost, shifted or doubled tap or row.

#include "../random_values.h"
#include "blocks/subsampling_conv.h"
#include "golden_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace blocks_test;
using murmex::conformer::front_out_size;
using murmex::conformer::FrontPadding;
using murmex_test::random_values;

// One input shape, run by both tests. Absent biases are passed to the operation as null tensors,
// and the mask flag matters to the first test only, as the depthwise operation takes no mask.
struct Case {
    const char * name;
    FrontPadding padding;
    int64_t width;
    int64_t height;
    int64_t channels;
    int64_t batch;
    bool biases;
    bool mask;
    int threads;
};

// The masked cases have a batch of two because zeros are written into the mask only when the batch
// is larger than one; with a single item the mask would be all ones and would show nothing.
const Case cases[] = {
    {"symmetric, odd sizes, batch of two with a mask", murmex::conformer::symmetric_padding, 13, 9, 20, 2,
     true, true, 3},
    {"causal, even sizes, no biases", murmex::conformer::causal_padding, 12, 10, 16, 1, false, false, 2},
    {"more threads than rows", murmex::conformer::symmetric_padding, 7, 3, 9, 1, true, false, 4},
    {"one thread over a batch of two", murmex::conformer::symmetric_padding, 6, 5, 8, 2, true, true, 1},
};

// Value at (column, row) of a [C, W, H] (channels innermost) or [W, H] plane; zero outside it.
double at(const std::vector<double> & v, int64_t c, int64_t channels, int64_t col, int64_t row, int64_t w,
          int64_t h) {
    // These zeros are the padding. As the far edges are covered too, conv_s2 needs only the front
    // padding to place its taps and never builds a padded plane.
    if (col < 0 || col >= w || row < 0 || row >= h) {
        return 0.0;
    }
    return v[static_cast<size_t>((row * w + col) * channels + c)];
}

// One stride-2 3x3 convolution of the planes [B][H][W][C] (the single-channel input: C = 1, taken for
// every output channel). Kernel k is [C][3][3] and the bias [C] (empty for none).
std::vector<double> conv_s2(const std::vector<double> & in, int64_t in_channels, int64_t w, int64_t h,
                            int64_t batch, const std::vector<float> & k, const std::vector<float> & bias,
                            int64_t channels, const FrontPadding & p) {
    const int64_t wo = front_out_size(w, p);
    const int64_t ho = front_out_size(h, p);
    std::vector<double> out(static_cast<size_t>(batch * ho * wo * channels));
    for (int64_t b = 0; b < batch; ++b) {
        // Each batch item is cut out into its own plane, so a tap above its first row or below its
        // last reads zero and not a row of the neighbouring item.
        const std::vector<double> plane(in.begin() + b * h * w * in_channels,
                                        in.begin() + (b + 1) * h * w * in_channels);
        for (int64_t r = 0; r < ho; ++r) {
            for (int64_t q = 0; q < wo; ++q) {
                for (int64_t c = 0; c < channels; ++c) {
                    double a = bias.empty() ? 0.0 : bias[c];
                    for (int kh = 0; kh < 3; ++kh) {
                        for (int kw = 0; kw < 3; ++kw) {
                            // Output column q reads input columns 2q - front to 2q - front + 2,
                            // and rows likewise. With a front padding of 1, column 0 reads -1, 0
                            // and 1, and column 3 reads 5, 6 and 7; in a plane 7 wide the last of
                            // these is outside and adds nothing.
                            a +=
                                k[c * 9 + kh * 3 + kw] * at(plane, in_channels == 1 ? 0 : c, in_channels,
                                                            2 * q + kw - p.front, 2 * r + kh - p.front, w, h);
                        }
                    }
                    // The result has the layout of the input, channels innermost, so it can be fed
                    // to a second call as it is.
                    out[static_cast<size_t>(((b * ho + r) * wo + q) * channels + c)] = a;
                }
            }
        }
    }
    return out;
}

// Makes an F32 input tensor, sizes given innermost first. Marking it as an input keeps the graph
// allocator from giving its memory to another tensor before it has been read.
ggml_tensor * leaf(ggml_context * ctx, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n0, n1, n2, n3);
    ggml_set_input(t);
    return t;
}

// Computes y, after filling the leaves with their values.
std::vector<float> run(CpuRunner & runner, ggml_tensor * y,
                       const std::vector<std::pair<ggml_tensor *, std::vector<float>>> & leaves) {
    // Marks the result as an output so that its memory is not reused before it is read back.
    ggml_set_output(y);
    ggml_cgraph * gf = ggml_new_graph_custom(runner.ctx(), 64, false);
    ggml_build_forward_expand(gf, y);
    if (!runner.allocate(gf)) {
        // An empty result is how a failure reaches the caller: the size check in expect_close then
        // fails.
        return {};
    }
    // The leaves have no storage until the graph is allocated, so their values can be written only
    // now, before the computation.
    for (const auto & [t, v] : leaves) {
        set_values(t, v);
    }
    if (!runner.compute(gf)) {
        return {};
    }
    return get_values(y);
}

// The bound scales with the largest expected magnitude but never drops below 2e-5, so small
// outputs are not held to less than F32 rounding allows. A largest value of 10 allows an error of
// 2e-4.
void expect_close(const std::vector<float> & got, const std::vector<double> & want) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1.0;
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        scale = std::max(scale, std::fabs(want[i]));
        worst = std::max(worst, std::fabs(got[i] - want[i]));
    }
    EXPECT_LE(worst, 2e-5 * scale);
}

// Checks the fused operation end to end. The reference takes it apart into a convolution from one
// channel to all, the clamp at zero, the time mask and a depthwise convolution.
TEST(SubsamplingConv, FirstConvolutionsMatchFloat64Reference) {
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        CpuRunner runner(64, c.threads);
        ggml_context * ctx = runner.ctx();
        // The size between the two convolutions. The mask has one entry for each of these rows,
        // not for the input's rows.
        const int64_t w1 = front_out_size(c.width, c.padding);
        const int64_t h1 = front_out_size(c.height, c.padding);
        const std::vector<float> xv = random_values(static_cast<size_t>(c.width * c.height * c.batch), 1);
        const std::vector<float> k0 = random_values(static_cast<size_t>(9 * c.channels), 2);
        const std::vector<float> k2 = random_values(static_cast<size_t>(9 * c.channels), 3);
        const std::vector<float> b0 =
            c.biases ? random_values(static_cast<size_t>(c.channels), 4) : std::vector<float>{};
        const std::vector<float> b2 =
            c.biases ? random_values(static_cast<size_t>(c.channels), 5) : std::vector<float>{};
        // The second utterance ends two rows early.
        std::vector<float> mask(static_cast<size_t>(h1 * c.batch), 1.0f);
        // The mask stores h1 entries per batch item, one item after the other, so the last two
        // belong to the last item: with h1 = 5 and a batch of two, entries 8 and 9.
        if (c.batch > 1) {
            std::fill(mask.end() - 2, mask.end(), 0.0f);
        }

        ggml_tensor * x = leaf(ctx, c.width, c.height, 1, c.batch);
        // Sizes [3, 3, 1, C] innermost first are the same memory order as the reference's
        // [C][3][3], so one host vector serves both without a transpose.
        ggml_tensor * k0_t = leaf(ctx, 3, 3, 1, c.channels);
        ggml_tensor * k2_t = leaf(ctx, 3, 3, 1, c.channels);
        ggml_tensor * b0_t = c.biases ? leaf(ctx, c.channels, 1, 1, 1) : nullptr;
        ggml_tensor * b2_t = c.biases ? leaf(ctx, c.channels, 1, 1, 1) : nullptr;
        // A width of 1 gives each row a single mask value, shared by its columns and channels.
        ggml_tensor * m_t = c.mask ? leaf(ctx, 1, h1, 1, c.batch) : nullptr;
        std::vector<std::pair<ggml_tensor *, std::vector<float>>> leaves = {{x, xv}, {k0_t, k0}, {k2_t, k2}};
        if (c.biases) {
            leaves.insert(leaves.end(), {{b0_t, b0}, {b2_t, b2}});
        }
        if (c.mask) {
            leaves.push_back({m_t, mask});
        }
        const std::vector<float> got =
            run(runner, murmex::conformer::first_convs_s2(ctx, x, k0_t, b0_t, k2_t, b2_t, m_t, c.padding),
                leaves);

        std::vector<double> y1 = conv_s2(std::vector<double>(xv.begin(), xv.end()), 1, c.width, c.height,
                                         c.batch, k0, b0, c.channels, c.padding);
        for (size_t i = 0; i < y1.size(); ++i) {
            // Dividing by the values in a row gives the row counted through the whole batch, which
            // is how the mask is indexed. With w1 = 7 and 20 channels a row has 140 values, so i =
            // 300 is in row 2.
            const size_t row = i / static_cast<size_t>(w1 * c.channels);
            // The mask must act before the second convolution: its taps reach across rows, so an
            // unmasked row would leak into outputs next to it.
            y1[i] = std::max(y1[i], 0.0) * (c.mask ? mask[row] : 1.0f);
        }
        expect_close(got, conv_s2(y1, c.channels, w1, h1, c.batch, k2, b2, c.channels, c.padding));
    }
}

// Runs the depthwise operation alone. The reference gets as many input channels as output
// channels, so each output channel reads its own plane.
TEST(SubsamplingConv, DepthwiseMatchesFloat64Reference) {
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        CpuRunner runner(64, c.threads);
        ggml_context * ctx = runner.ctx();
        const std::vector<float> xv =
            random_values(static_cast<size_t>(c.channels * c.width * c.height * c.batch), 6);
        const std::vector<float> k = random_values(static_cast<size_t>(9 * c.channels), 7);
        const std::vector<float> b =
            c.biases ? random_values(static_cast<size_t>(c.channels), 8) : std::vector<float>{};
        // Channels come first here, unlike the first test's [W, H, 1, B] input, which matches the
        // reference's [B][H][W][C] order.
        ggml_tensor * x = leaf(ctx, c.channels, c.width, c.height, c.batch);
        ggml_tensor * k_t = leaf(ctx, 3, 3, 1, c.channels);
        ggml_tensor * b_t = c.biases ? leaf(ctx, c.channels, 1, 1, 1) : nullptr;
        std::vector<std::pair<ggml_tensor *, std::vector<float>>> leaves = {{x, xv}, {k_t, k}};
        if (c.biases) {
            leaves.push_back({b_t, b});
        }
        const std::vector<float> got =
            run(runner, murmex::conformer::depthwise_s2(ctx, x, k_t, b_t, c.padding), leaves);
        expect_close(got, conv_s2(std::vector<double>(xv.begin(), xv.end()), c.channels, c.width, c.height,
                                  c.batch, k, b, c.channels, c.padding));
    }
}

} // namespace
