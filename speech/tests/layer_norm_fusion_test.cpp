// Layer norm with its scale and bias on the CPU back end, which computes the three nodes in one pass when
// the scale and bias are single rows, against a float64 reference on the host. The float32 result of
// the separate nodes differs from float64 by a few 1e-7 on unit-scale rows; 1e-5 leaves room for the
// order of the sums and no room for a wrong term.
#include "blocks/graph_ops.h"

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

using murmex_test::random_values;

struct FusionCase {
    int64_t width;
    int64_t rows;
    bool bias;
    bool full_scale; // a scale of the input's whole shape: not a row to broadcast
    bool strided;    // the input a view whose rows are further apart
};

void PrintTo(const FusionCase & c, std::ostream * os) {
    *os << "width=" << c.width << " rows=" << c.rows << " bias=" << c.bias << " full_scale=" << c.full_scale
        << " strided=" << c.strided;
}

class LayerNormFusion : public ::testing::TestWithParam<FusionCase> {};

TEST_P(LayerNormFusion, MatchesFloat64Reference) {
    const FusionCase c = GetParam();
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    ggml_context * ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    const int64_t stride = c.strided ? c.width + 8 : c.width;
    ggml_tensor * input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, stride, c.rows);
    ggml_tensor * scale = c.full_scale ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.width, c.rows)
                                       : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.width);
    ggml_tensor * bias = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.width) : nullptr;
    ggml_backend_buffer_t leaves = ggml_backend_alloc_ctx_tensors(ctx, cpu);

    const std::vector<float> xv = random_values(static_cast<size_t>(stride * c.rows), 1, 3.0f);
    const std::vector<float> wv = random_values(static_cast<size_t>(ggml_nelements(scale)), 2, 0.0f);
    const std::vector<float> bv = random_values(static_cast<size_t>(c.width), 3, 0.0f);
    ggml_backend_tensor_set(input, xv.data(), 0, xv.size() * sizeof(float));
    ggml_backend_tensor_set(scale, wv.data(), 0, wv.size() * sizeof(float));
    if (bias != nullptr) {
        ggml_backend_tensor_set(bias, bv.data(), 0, bv.size() * sizeof(float));
    }

    ggml_tensor * x = ggml_view_2d(ctx, input, c.width, c.rows, input->nb[1], 0);
    ggml_tensor * y = murmex::graph::layer_norm(ctx, x, scale, bias);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(c.width * c.rows));
    ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));

    double worst = 0.0;
    for (int64_t r = 0; r < c.rows; ++r) {
        const float * row = xv.data() + r * stride;
        double mean = 0.0;
        for (int64_t i = 0; i < c.width; ++i) {
            mean += row[i];
        }
        mean /= static_cast<double>(c.width);
        double var = 0.0;
        for (int64_t i = 0; i < c.width; ++i) {
            var += (row[i] - mean) * (row[i] - mean);
        }
        var /= static_cast<double>(c.width);
        for (int64_t i = 0; i < c.width; ++i) {
            const double w = wv[static_cast<size_t>(c.full_scale ? r * c.width + i : i)];
            const double shift = c.bias ? bv[static_cast<size_t>(i)] : 0.0;
            const double want = (row[i] - mean) / std::sqrt(var + 1e-5) * w + shift;
            worst = std::max(worst, std::fabs(want - got[static_cast<size_t>(r * c.width + i)]));
        }
    }
    EXPECT_LE(worst, 1e-5);

    ggml_gallocr_free(galloc);
    ggml_backend_buffer_free(leaves);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

// Row scale and bias (fused), scale alone (fused without the bias), a scale of the whole shape (the
// separate nodes), a strided input, and widths that are no multiple of the SIMD width (83 passes the row's
// 32-wide, 8-wide and single-value loops).
INSTANTIATE_TEST_SUITE_P(Shapes, LayerNormFusion,
                         ::testing::Values(
                             FusionCase{1024, 13, true, false, false}, FusionCase{64, 7, false, false, false},
                             FusionCase{64, 7, true, true, false}, FusionCase{37, 5, true, false, true},
                             FusionCase{1, 3, true, false, false}, FusionCase{83, 9, true, false, false}),
                         [](const ::testing::TestParamInfo<FusionCase> & info) {
                             const FusionCase & c = info.param;
                             char name[96];
                             std::snprintf(name, sizeof(name), "w%lld_rows%lld%s%s%s",
                                           static_cast<long long>(c.width), static_cast<long long>(c.rows),
                                           c.bias ? "_bias" : "", c.full_scale ? "_full_scale" : "",
                                           c.strided ? "_strided" : "");
                             return std::string(name);
                         });

} // namespace
