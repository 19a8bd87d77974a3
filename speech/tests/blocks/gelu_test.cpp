// The vectorised erf and GELU against the C library's erf and erfc in double precision, and the graph
// operation against ggml's own GELU_ERF on every path (a leaf, an intermediate overwritten in place,
// rows with gaps between them).

#include "blocks/gelu.h"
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
using murmex::graph::erf_f32;
using murmex::graph::gelu_erf_f32;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

double gelu_exact(double x) {
    return 0.5 * x * std::erfc(-x / std::sqrt(2.0));
}

// Distance from the float nearest to `exact`, in units in the last place there.
double ulps(float got, double exact) {
    const float near = static_cast<float>(exact);
    const double ulp = std::nextafter(std::fabs(near), inf) - std::fabs(near);
    return std::fabs(static_cast<double>(got) - exact) / ulp;
}

// A dense grid over [lo, hi] with the tails and the extremes of the float range added.
std::vector<float> grid(double lo, double hi, double step) {
    std::vector<float> x;
    for (double v = lo; v <= hi; v += step) {
        x.push_back(static_cast<float>(v));
    }
    for (float v : {1e-38f, 1e-40f, 1e-20f, 3.0f, 9.0f, 30.0f, 1e4f, 1e20f, FLT_MAX}) {
        x.push_back(v);
        x.push_back(-v);
    }
    return x;
}

TEST(GeluKernel, ErfIsWithinTwoTenthsOfAMillionthAndAboutAnUlpEverywhere) {
    const std::vector<float> x = grid(-12.0, 12.0, 1.0 / 8192);
    std::vector<float> y(x.size());
    erf_f32(x.data(), y.data(), static_cast<int64_t>(x.size()));
    double worst_abs = 0.0;
    double worst_ulps = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double exact = std::erf(static_cast<double>(x[i]));
        worst_abs = std::max(worst_abs, std::fabs(y[i] - exact));
        worst_ulps = std::max(worst_ulps, ulps(y[i], exact));
        ASSERT_LE(std::fabs(y[i]), 1.0f) << "x = " << x[i];
    }
    EXPECT_LE(worst_abs, 2e-7);
    EXPECT_LE(worst_ulps, 2.0);
}

TEST(GeluKernel, GeluKeepsItsRelativePrecisionIntoTheNegativeTail) {
    // ggml's form 0.5·x·(1 + erff(x/√2)) loses the negative side to cancellation (all of it below -5.5);
    // this one stays within a few ulps until the values leave the normal range.
    const std::vector<float> x = grid(-20.0, 20.0, 1.0 / 4096);
    std::vector<float> y(x.size());
    gelu_erf_f32(x.data(), y.data(), static_cast<int64_t>(x.size()));
    // Relative error, with an allowance of a few of the smallest subnormals where the values leave the
    // normal range.
    for (size_t i = 0; i < x.size(); ++i) {
        const double exact = gelu_exact(x[i]);
        const double allowed = 6e-7 * std::fabs(exact) + 1e-43;
        ASSERT_LE(std::fabs(y[i] - exact), allowed) << "x = " << x[i];
    }
}

TEST(GeluKernel, SameArrayInAndOutAndLengthsAcrossTheBlockSize) {
    for (int64_t n : {1, 7, 255, 256, 257, 1000}) {
        std::vector<float> x(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            x[static_cast<size_t>(i)] = static_cast<float>(i % 97) * 0.125f - 6.0f;
        }
        std::vector<float> out(x.size());
        gelu_erf_f32(x.data(), out.data(), n);
        gelu_erf_f32(x.data(), x.data(), n);
        EXPECT_EQ(x, out) << "n = " << n;
    }
}

// ggml's GELU_ERF and ours on the same tensor; `make_input` turns the leaf into what the operation reads.
struct GraphCase {
    const char * name;
    int64_t ne0;
    int64_t ne1;
    int threads;
    ggml_tensor * (*input)(ggml_context *, ggml_tensor *);
};

ggml_tensor * as_leaf(ggml_context *, ggml_tensor * x) {
    return x;
}

ggml_tensor * as_intermediate(ggml_context * ctx, ggml_tensor * x) {
    return ggml_scale(ctx, x, 1.0f);
}

// Rows of ne0 - 3 elements, ne0 apart.
ggml_tensor * as_gapped_rows(ggml_context * ctx, ggml_tensor * x) {
    return ggml_view_2d(ctx, x, x->ne[0] - 3, x->ne[1], x->nb[1], 0);
}

std::vector<float> run_gelu(const GraphCase & c, const std::vector<float> & values, bool ours) {
    CpuRunner run(64, c.threads);
    ggml_context * ctx = run.ctx();
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.ne0, c.ne1);
    ggml_set_input(x);
    ggml_tensor * in = c.input(ctx, x);
    ggml_tensor * y = ours ? murmex::graph::gelu_erf(ctx, in) : ggml_gelu_erf(ctx, ggml_cont(ctx, in));
    y = ggml_cont(ctx, y);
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

TEST(GeluGraph, MatchesGgmlsOperationIncludingNanAndInfinities) {
    const GraphCase cases[] = {
        {"leaf, one long row over 4 threads", 4099, 1, 4, as_leaf},
        {"intermediate in place, fewer rows than threads", 37, 3, 8, as_intermediate},
        {"intermediate in place, one thread", 64, 5, 1, as_intermediate},
        {"rows with gaps", 19, 11, 3, as_gapped_rows},
    };
    const float specials[] = {nan_f, inf, -inf, 0.0f, -0.0f, FLT_MAX, -FLT_MAX, 1e-40f, -1e30f};
    for (const GraphCase & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> values(static_cast<size_t>(c.ne0 * c.ne1));
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>(static_cast<int64_t>(i * 7919 % 2001) - 1000) * 0.01f;
        }
        for (size_t i = 0; i < std::size(specials); ++i) {
            values[i * 3] = specials[i];
        }
        const std::vector<float> want = run_gelu(c, values, false);
        const std::vector<float> got = run_gelu(c, values, true);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_FALSE(got.empty());
        for (size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(want[i]) || std::isinf(want[i])) {
                EXPECT_EQ(std::isnan(got[i]), std::isnan(want[i])) << "element " << i;
                EXPECT_EQ(std::isinf(got[i]), std::isinf(want[i])) << "element " << i;
                if (std::isinf(want[i])) {
                    EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << "element " << i;
                }
            } else {
                EXPECT_NEAR(got[i], want[i], 2e-7 * std::max(1.0f, std::fabs(want[i]))) << "element " << i;
            }
        }
    }
}

} // namespace
