// The vector exponential against the C library's exp in double precision, and what it gives outside its
// range.

#include "blocks/vector_exp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr float exp_inf = std::numeric_limits<float>::infinity();

TEST(VectorExp, IsWithinTwoUlpsOnItsRange) {
    std::vector<float> x;
    for (double v = -120.0; v <= 0.0; v += 1.0 / 1024) {
        x.push_back(static_cast<float>(v));
    }
    x.push_back(-0.0f);
    x.push_back(-1e-30f);
    std::vector<float> y(x.size());
    murmex::graph::exp_nonpositive_f32(x.data(), y.data(), static_cast<int64_t>(x.size()));
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double exact = std::exp(static_cast<double>(x[i]));
        const float near = static_cast<float>(exact);
        const double ulp = std::nextafter(near, exp_inf) - near;
        worst = std::max(worst, std::fabs(y[i] - exact) / ulp);
    }
    EXPECT_LE(worst, 2.0);
}

// Zero for what a sum of exp(x - max) over finite terms leaves out, in place as well.
TEST(VectorExp, GivesZeroOutsideItsRangeAndForNaN) {
    std::vector<float> x = {
        -exp_inf, -120.5f, -1e30f, 1e-30f, 1.0f, exp_inf, std::numeric_limits<float>::quiet_NaN(), 0.0f};
    murmex::graph::exp_nonpositive_f32(x.data(), x.data(), static_cast<int64_t>(x.size()));
    const std::vector<float> expected = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(x, expected);
}

} // namespace
