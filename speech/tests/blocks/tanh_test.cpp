// The vectorised tanh against the C library's tanh in double precision, and the graph operation against
// ggml's own TANH on a leaf and on an intermediate overwritten in place.

#include "blocks/tanh.h"
#include "golden_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

namespace {

using namespace blocks_test;
using murmex::graph::tanh_f32;

constexpr float tanh_inf = std::numeric_limits<float>::infinity();
constexpr float tanh_nan = std::numeric_limits<float>::quiet_NaN();

// Error in units of the float spacing just above the rounded exact value. Near 0.75 the spacing is
// 2^-24, so an error of 2^-23 counts as 2. Taking the magnitude first treats both signs alike, and
// at zero the spacing is the smallest subnormal, so the division stays defined.
double tanh_ulps(float got, double exact) {
    const float near = static_cast<float>(exact);
    const double ulp = std::nextafter(std::fabs(near), tanh_inf) - std::fabs(near);
    return std::fabs(static_cast<double>(got) - exact) / ulp;
}

TEST(TanhKernel, WithinThreeUlpsAcrossBothFormsAndTheTails) {
    std::vector<float> x;
    // The step is a power of two, so the sum stays exact and the sweep includes both ends and
    // zero.
    for (double v = -12.0; v <= 12.0; v += 1.0 / 8192) {
        x.push_back(static_cast<float>(v));
    }
    // Around the switch between the series and the quotient, and where the quotient reaches 1.
    for (float v : {0.5f, std::nextafter(0.5f, 0.0f), 1e-38f, 1e-40f, 1e-20f, 1e-4f, 9.0f, 59.9f, 60.0f,
                    61.0f, 1e20f, FLT_MAX}) {
        x.push_back(v);
        x.push_back(-v);
    }
    std::vector<float> y(x.size());
    tanh_f32(x.data(), y.data(), static_cast<int64_t>(x.size()));
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        worst = std::max(worst, tanh_ulps(y[i], std::tanh(static_cast<double>(x[i]))));
        // Needed besides the ulp bound, which would let a result slightly above 1 through.
        ASSERT_LE(std::fabs(y[i]), 1.0f) << "x = " << x[i];
        ASSERT_EQ(std::signbit(y[i]), std::signbit(x[i])) << "x = " << x[i];
    }
    EXPECT_LE(worst, 3.0);
}

// Builds the same graph around either implementation, so the two results differ only by the
// operation. ne0 must divide the number of values; a failure gives an empty result.
std::vector<float> run_tanh(const std::vector<float> & values, int64_t ne0, bool in_place, bool ours) {
    CpuRunner run(64, 3);
    ggml_context * ctx = run.ctx();
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, static_cast<int64_t>(values.size()) / ne0);
    ggml_set_input(x);
    // Scaling by 1 keeps the values but makes an intermediate, whose memory the allocator may
    // reuse for the result; an input leaf is not overwritten.
    ggml_tensor * in = in_place ? ggml_scale(ctx, x, 1.0f) : x;
    ggml_tensor * y = ggml_cont(ctx, ours ? murmex::graph::tanh(ctx, in) : ggml_tanh(ctx, in));
    ggml_set_output(y);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, false);
    ggml_build_forward_expand(gf, y);
    if (!run.allocate(gf)) {
        return {};
    }
    set_values(x, values);
    if (!run.compute(gf)) {
        return {};
    }
    return get_values(y);
}

TEST(TanhGraph, MatchesGgmlsOperationOnALeafAndInPlaceIncludingNanAndInfinities) {
    std::vector<float> values(37 * 5);
    for (size_t i = 0; i < values.size(); ++i) {
        // Scatters values over -5 to 5: i = 1 gives 1916 - 1000 = 916, so 4.58. The cast comes
        // before the subtraction because the index is unsigned.
        values[i] = static_cast<float>(static_cast<int64_t>(i * 7919 % 2001) - 1000) * 0.005f;
    }
    const float specials[] = {tanh_nan, tanh_inf, -tanh_inf, 0.0f, -0.0f, FLT_MAX, -FLT_MAX, 1e-40f};
    for (size_t i = 0; i < std::size(specials); ++i) {
        values[i * 3] = specials[i];
    }
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "intermediate in place" : "leaf");
        const std::vector<float> want = run_tanh(values, 37, in_place, false);
        const std::vector<float> got = run_tanh(values, 37, in_place, true);
        ASSERT_EQ(got.size(), want.size());
        // Two failed runs would have equal sizes, so emptiness is checked separately.
        ASSERT_FALSE(got.empty());
        for (size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << "element " << i;
            } else {
                // The floor gives a tolerance of 3e-37 around zero, which accepts a subnormal such
                // as 1e-40 flushed to zero.
                EXPECT_NEAR(got[i], want[i], 3e-7f * std::max(1e-30f, std::fabs(want[i]))) << "element " << i;
            }
        }
    }
}

} // namespace
