// The CPU back end's depthwise convolution, against a float64 reference on the host: over rows contiguous
// along the width (the layout a time-major convolution module feeds it), where outputs whose taps all fall
// inside the row go through the vector loop and the borders and strided outputs through the scalar one;
// and with the channels innermost (a channel-major sequence: one row, its outputs shared by the threads).
// Each sum has at most a few dozen terms of unit size, so 1e-5 leaves room for F32 rounding and none
// for a lost, doubled or shifted tap.
#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "random_values.h"

namespace {

struct Case {
    int64_t width;
    int64_t channels;
    int kernel;
    int stride;
    int pad;
    int dilation;
    bool channels_inner;
};

void PrintTo(const Case & c, std::ostream * os) {
    *os << "width=" << c.width << " channels=" << c.channels << " kernel=" << c.kernel
        << " stride=" << c.stride << " pad=" << c.pad << " dilation=" << c.dilation
        << " channels_inner=" << c.channels_inner;
}

using murmex_test::random_values;

class DepthwiseConv : public ::testing::TestWithParam<Case> {};

TEST_P(DepthwiseConv, MatchesFloat64Reference) {
    const Case c = GetParam();
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    ggml_context * ctx = ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    // Host values tv[channel][tap] and xv[channel][x]; the channel-major tensors hold their transposes.
    const std::vector<float> tv = random_values(static_cast<size_t>(c.kernel * c.channels), 1);
    const std::vector<float> xv = random_values(static_cast<size_t>(c.width * c.channels), 2);
    ggml_tensor * taps = c.channels_inner
                             ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.channels, c.kernel)
                             : ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.kernel, 1, 1, c.channels);
    ggml_tensor * input = c.channels_inner
                              ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.channels, c.width)
                              : ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.width, 1, c.channels, 1);
    ggml_backend_buffer_t leaves = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    auto upload = [&](ggml_tensor * t, const std::vector<float> & v, int64_t inner) {
        std::vector<float> laid(v.size());
        const int64_t outer = static_cast<int64_t>(v.size()) / inner;
        for (int64_t i = 0; i < static_cast<int64_t>(v.size()); ++i) {
            laid[i] = c.channels_inner ? v[(i % outer) * inner + i / outer] : v[i];
        }
        ggml_backend_tensor_set(t, laid.data(), 0, ggml_nbytes(t));
    };
    upload(taps, tv, c.kernel);
    upload(input, xv, c.width);
    if (c.channels_inner) {
        taps = ggml_permute(ctx, ggml_reshape_4d(ctx, taps, c.channels, 1, c.kernel, 1), 3, 2, 0, 1);
        input = ggml_permute(ctx, ggml_reshape_4d(ctx, input, c.channels, c.width, 1, 1), 2, 0, 1, 3);
    }
    ggml_tensor * y = ggml_conv_2d_dw_direct(ctx, taps, input, c.stride, 1, c.pad, 0, c.dilation, 1);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    const int64_t out_w = y->ne[0];
    ASSERT_EQ(out_w, (c.width + 2 * c.pad - c.dilation * (c.kernel - 1) - 1) / c.stride + 1);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));
    // channel-major results: got[x][channel]
    auto at_output = [&](int64_t ch, int64_t x) {
        return c.channels_inner ? got[x * c.channels + ch] : got[ch * out_w + x];
    };

    double worst = 0.0;
    for (int64_t ch = 0; ch < c.channels; ++ch) {
        for (int64_t x = 0; x < out_w; ++x) {
            double sum = 0.0;
            for (int k = 0; k < c.kernel; ++k) {
                const int64_t at = x * c.stride + k * c.dilation - c.pad;
                if (at >= 0 && at < c.width) {
                    sum += static_cast<double>(tv[ch * c.kernel + k]) * xv[ch * c.width + at];
                }
            }
            worst = std::max(worst, std::fabs(at_output(ch, x) - sum));
        }
    }
    EXPECT_LE(worst, 1e-5);

    ggml_gallocr_free(galloc);
    ggml_backend_buffer_free(leaves);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

// A conformer's kernel 31 with same padding; a width that leaves a ragged vector tail; dilation; a width
// shorter than the kernel (borders only); stride 2 (scalar only); no padding. Channels innermost:
// SenseVoice's memory block (kernel 11) with channels past the vector width.
INSTANTIATE_TEST_SUITE_P(Shapes, DepthwiseConv,
                         ::testing::Values(Case{500, 12, 31, 1, 15, 1, false}, Case{45, 5, 5, 1, 2, 1, false},
                                           Case{70, 3, 5, 1, 4, 2, false}, Case{9, 4, 31, 1, 15, 1, false},
                                           Case{64, 3, 5, 2, 2, 1, false}, Case{40, 2, 3, 1, 0, 1, false},
                                           Case{37, 20, 11, 1, 5, 1, true}),
                         [](const ::testing::TestParamInfo<Case> & info) {
                             const Case & c = info.param;
                             char name[96];
                             std::snprintf(name, sizeof(name), "w%lld_c%lld_k%d_s%d_p%d_d%d%s",
                                           static_cast<long long>(c.width),
                                           static_cast<long long>(c.channels), c.kernel, c.stride, c.pad,
                                           c.dilation, c.channels_inner ? "_channels_inner" : "");
                             return std::string(name);
                         });

} // namespace
