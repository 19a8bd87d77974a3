// One-dimensional convolutions over a channel-major signal as one product over overlapping windows of it,
// against a float64 reference on the host of the kernel as the file holds it ([k, C_in, C_out], taps
// contiguous): the kernel rearranged tap-major, zero taps past its width, windows that overlap (stride
// below the kernel) and ones that do not, read through a contiguous copy (F32 kernels, tiled product) or
// in place (an F16 kernel kept as product panels). F16 kernels are drawn as F16 values, so both sides
// multiply the same numbers. Sums of up to a few hundred unit terms in F32 stay well within 1e-4 of the sum
// of the terms' magnitudes; a lost, doubled or shifted tap is off by about one term (1e-3 and more).
#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "blocks/windowed_conv.h"
#include "core/repacked_weights.h"
#include "random_values.h"

namespace {

struct WindowedConvCase {
    int64_t channels; // C_in
    int64_t outputs;  // C_out
    int64_t length;   // frames of the signal
    int64_t kernel;
    int64_t padded_kernel;
    int64_t stride;
    bool f16_panels;
};

void PrintTo(const WindowedConvCase & c, std::ostream * os) {
    *os << "channels=" << c.channels << " outputs=" << c.outputs << " length=" << c.length
        << " kernel=" << c.kernel << " padded=" << c.padded_kernel << " stride=" << c.stride
        << " f16_panels=" << c.f16_panels;
}

using murmex_test::random_values;

class WindowedConv : public ::testing::TestWithParam<WindowedConvCase> {};

TEST_P(WindowedConv, MatchesFloat64Reference) {
    const WindowedConvCase c = GetParam();
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    // Host values kv[o][c][j] (the file's order) and xv[t][c] (channel-major); the signal is long enough for
    // the padded taps of the last window.
    const int64_t count = (c.length - c.kernel) / c.stride + 1;
    const int64_t frames = std::max(c.length, c.stride * (count - 1) + c.padded_kernel);
    std::vector<float> kv = random_values(static_cast<size_t>(c.kernel * c.channels * c.outputs), 1);
    const std::vector<float> xv = random_values(static_cast<size_t>(frames * c.channels), 2);
    const ggml_type type = c.f16_panels ? GGML_TYPE_F16 : GGML_TYPE_F32;
    std::vector<ggml_fp16_t> half(kv.size());
    if (c.f16_panels) {
        ggml_fp32_to_fp16_row(kv.data(), half.data(), static_cast<int64_t>(kv.size()));
        ggml_fp16_to_fp32_row(half.data(), kv.data(), static_cast<int64_t>(kv.size()));
    }

    ggml_context * weights = ggml_init({ggml_tensor_overhead() + 256, nullptr, true});
    ggml_tensor * w = ggml_new_tensor_2d(weights, type, c.padded_kernel * c.channels, c.outputs);
    ggml_backend_buffer_t weight_buffer = murmex::alloc_weights_buffer(
        weights, c.f16_panels ? std::vector<ggml_tensor *>{w} : std::vector<ggml_tensor *>{}, cpu);
    ASSERT_NE(weight_buffer, nullptr);
    if (c.f16_panels) {
        ASSERT_TRUE(murmex::repackable_weight(w)) << "the case must be large enough for the panels";
    }
    const size_t elem = ggml_type_size(type);
    std::vector<unsigned char> laid(ggml_nbytes(w));
    murmex::kernel_taps_outer(c.f16_panels ? static_cast<const void *>(half.data()) : kv.data(), laid.data(),
                              elem, c.kernel, c.channels, c.outputs, c.padded_kernel);
    ggml_backend_tensor_set(w, laid.data(), 0, laid.size());

    ggml_context * ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.channels, frames);
    ggml_set_input(x);
    ggml_tensor * y = murmex::graph::windowed_conv1d(ctx, w, x, c.stride, count, c.f16_panels);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    ASSERT_EQ(y->ne[0], c.outputs);
    ASSERT_EQ(y->ne[1], count);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));

    double worst = 0.0;
    for (int64_t o = 0; o < c.outputs; ++o) {
        for (int64_t t = 0; t < count; ++t) {
            double sum = 0.0, magnitude = 0.0;
            for (int64_t ch = 0; ch < c.channels; ++ch) {
                for (int64_t j = 0; j < c.kernel; ++j) {
                    const double term = static_cast<double>(kv[(o * c.channels + ch) * c.kernel + j]) *
                                        xv[(t * c.stride + j) * c.channels + ch];
                    sum += term;
                    magnitude += std::fabs(term);
                }
            }
            worst = std::max(worst, std::fabs(got[t * c.outputs + o] - sum) / magnitude);
        }
    }
    EXPECT_LE(worst, 1e-4);

    ggml_gallocr_free(galloc);
    ggml_free(ctx);
    ggml_backend_buffer_free(weight_buffer);
    ggml_free(weights);
    ggml_backend_free(cpu);
}

// Moonshine's first layer (one channel, kernel 127 padded to 128, stride 64: windows overlap by half), a
// stride as wide as the kernel (no overlap), its second layer's kernel 7 stride 3 on F16 panels, and a
// small F32 kernel of three taps at stride 2.
INSTANTIATE_TEST_SUITE_P(Shapes, WindowedConv,
                         ::testing::Values(WindowedConvCase{1, 48, 4000, 127, 128, 64, false},
                                           WindowedConvCase{8, 16, 50, 4, 4, 4, false},
                                           WindowedConvCase{96, 832, 120, 7, 7, 3, true},
                                           WindowedConvCase{40, 24, 61, 3, 3, 2, false}),
                         [](const ::testing::TestParamInfo<WindowedConvCase> & info) {
                             const WindowedConvCase & c = info.param;
                             char name[96];
                             std::snprintf(
                                 name, sizeof(name), "c%lld_o%lld_l%lld_k%lld_p%lld_s%lld%s",
                                 static_cast<long long>(c.channels), static_cast<long long>(c.outputs),
                                 static_cast<long long>(c.length), static_cast<long long>(c.kernel),
                                 static_cast<long long>(c.padded_kernel), static_cast<long long>(c.stride),
                                 c.f16_panels ? "_f16_panels" : "");
                             return std::string(name);
                         });

// Overlapping windows are checked against the bytes they reach: one frame past the signal's end is refused.
TEST(WindowedConvDeathTest, WindowsPastTheSignalAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("GGML_NO_BACKTRACE", "1", 1); // the dying child need not start a debugger
    ggml_context * ctx = ggml_init({4 * ggml_tensor_overhead(), nullptr, true});
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 20); // 4 channels, 20 frames
    // Windows of 5 frames every 3: 6 of them end at frame 20, a seventh would end at 23.
    EXPECT_NE(murmex::graph::frame_windows(ctx, x, 5, 3, 6), nullptr);
    EXPECT_DEATH(murmex::graph::frame_windows(ctx, x, 5, 3, 7), "");
    ggml_free(ctx);
}

} // namespace
