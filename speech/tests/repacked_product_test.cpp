// Q8_0 products on repacked weights against the plain Q8_0 product of the same weights. Both sum the same
// integer products and scale each block by the same two F16 scales; only the order of the F32 additions
// differs, so the two agree to a few F32 roundings per block (1e-5 of the largest output here).
#include "core/repacked_weights.h"

#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "random_values.h"

namespace {

struct RepackedCase {
    int64_t k;               // inner size
    int64_t n;               // weight rows
    int64_t m;               // input rows
    int64_t batch;           // input planes
    int64_t stride;          // input row stride in floats; k for packed rows
    bool full_scale = false; // every quantised value +-127: the largest integer sums a block can have
};

void PrintTo(const RepackedCase & c, std::ostream * os) {
    *os << "k=" << c.k << " n=" << c.n << " m=" << c.m << " planes=" << c.batch << " stride=" << c.stride
        << (c.full_scale ? " full scale" : "");
}

using murmex_test::random_values;

struct Backend {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ~Backend() { ggml_backend_free(cpu); }
};

// Outputs of the repacked and the plain product, or empty when the weight was not repacked.
std::pair<std::vector<float>, std::vector<float>> both_products(const RepackedCase & c) {
    Backend be;
    ggml_backend_cpu_set_n_threads(be.cpu, 2);
    const ggml_init_params no_alloc{4 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};

    ggml_context * wctx = ggml_init(no_alloc);
    ggml_tensor * w_repacked = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, c.k, c.n);
    ggml_tensor * w_plain = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, c.k, c.n);
    ggml_tensor * x_all = ggml_new_tensor_3d(wctx, GGML_TYPE_F32, c.stride, c.m, c.batch);
    ggml_backend_buffer_t repacked = murmex::place_repacked_weights({w_repacked}, be.cpu);
    ggml_backend_buffer_t plain = ggml_backend_alloc_ctx_tensors(wctx, be.cpu);
    std::pair<std::vector<float>, std::vector<float>> out;
    if (repacked != nullptr && plain != nullptr &&
        std::strcmp(ggml_backend_buffer_name(w_repacked->buffer), "CPU_REPACK") == 0) {
        // Full scale: weights all 1 and input rows alternately all 1 and all -1, so that every block sums
        // 32 products of 127 * 127 with one sign.
        const std::vector<float> wf = c.full_scale ? std::vector<float>(static_cast<size_t>(c.k * c.n), 1.0f)
                                                   : random_values(static_cast<size_t>(c.k * c.n), 1);
        std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, c.k) * c.n);
        ggml_quantize_chunk(GGML_TYPE_Q8_0, wf.data(), q.data(), 0, c.n, c.k, nullptr);
        ggml_backend_tensor_set(w_repacked, q.data(), 0, q.size());
        ggml_backend_tensor_set(w_plain, q.data(), 0, q.size());
        std::vector<float> xf = random_values(static_cast<size_t>(ggml_nelements(x_all)), 2);
        if (c.full_scale) {
            for (size_t i = 0; i < xf.size(); ++i) {
                xf[i] = (i / static_cast<size_t>(c.stride)) % 2 == 0 ? 1.0f : -1.0f;
            }
        }
        ggml_backend_tensor_set(x_all, xf.data(), 0, xf.size() * sizeof(float));

        ggml_context * gctx = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
        ggml_tensor * x = ggml_view_3d(gctx, x_all, c.k, c.m, c.batch, x_all->nb[1], x_all->nb[2], 0);
        ggml_tensor * y_r = ggml_mul_mat(gctx, w_repacked, x);
        ggml_tensor * y_p = ggml_mul_mat(gctx, w_plain, x);
        ggml_cgraph * gf = ggml_new_graph(gctx);
        ggml_build_forward_expand(gf, y_r);
        ggml_build_forward_expand(gf, y_p);
        ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be.cpu));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
        EXPECT_EQ(ggml_backend_graph_compute(be.cpu, gf), GGML_STATUS_SUCCESS);
        out.first.resize(static_cast<size_t>(ggml_nelements(y_r)));
        out.second.resize(out.first.size());
        ggml_backend_tensor_get(y_r, out.first.data(), 0, out.first.size() * sizeof(float));
        ggml_backend_tensor_get(y_p, out.second.data(), 0, out.second.size() * sizeof(float));
        ggml_gallocr_free(galloc);
        ggml_free(gctx);
    }
    if (repacked != nullptr) {
        ggml_backend_buffer_free(repacked);
    }
    if (plain != nullptr) {
        ggml_backend_buffer_free(plain);
    }
    ggml_free(wctx);
    return out;
}

class RepackedProduct : public ::testing::TestWithParam<RepackedCase> {};

TEST_P(RepackedProduct, MatchesPlainQ8_0Product) {
    if (!ggml_cpu_has_avx2() || !ggml_cpu_has_f16c()) {
        GTEST_SKIP() << "the repacked Q8_0 layout needs AVX2 and F16C";
    }
    const RepackedCase c = GetParam();
    const auto [repacked, plain] = both_products(c);
    ASSERT_FALSE(repacked.empty()) << "the weight was not repacked";
    float largest = 0.0f;
    float worst = 0.0f;
    for (size_t i = 0; i < plain.size(); ++i) {
        largest = std::max(largest, std::fabs(plain[i]));
        worst = std::max(worst, std::fabs(repacked[i] - plain[i]));
    }
    ASSERT_GT(largest, 0.0f);
    EXPECT_LE(worst, 1e-5f * largest);
}

// One-row and remainder rows take the one-row kernel, fours the tiled one; a strided input view is
// gathered before quantisation; planes are products of their own. The tiled kernel takes weight tiles of
// eight rows in twos (an odd count leaves one alone) and the inner size in spans of 1024 values (1056
// leaves a span of one block).
INSTANTIATE_TEST_SUITE_P(Shapes, RepackedProduct,
                         ::testing::Values(RepackedCase{256, 64, 1, 1, 256}, RepackedCase{256, 64, 4, 1, 256},
                                           RepackedCase{96, 24, 7, 1, 96},
                                           RepackedCase{1024, 136, 13, 1, 1024},
                                           RepackedCase{96, 24, 9, 1, 160}, RepackedCase{64, 16, 5, 3, 64},
                                           RepackedCase{1056, 40, 8, 1, 1056},
                                           RepackedCase{2048, 24, 5, 1, 2048, true}),
                         [](const ::testing::TestParamInfo<RepackedCase> & info) {
                             const RepackedCase & c = info.param;
                             char name[96];
                             std::snprintf(name, sizeof(name), "k%lld_n%lld_m%lld_planes%lld_stride%lld%s",
                                           static_cast<long long>(c.k), static_cast<long long>(c.n),
                                           static_cast<long long>(c.m), static_cast<long long>(c.batch),
                                           static_cast<long long>(c.stride),
                                           c.full_scale ? "_full_scale" : "");
                             return std::string(name);
                         });

TEST(RepackedWeights, OnlyEligibleQ8_0MatricesArePlaced) {
    if (!ggml_cpu_has_avx2() || !ggml_cpu_has_f16c()) {
        GTEST_SKIP() << "the repacked Q8_0 layout needs AVX2 and F16C";
    }
    Backend be;
    ggml_context * ctx = ggml_init({8 * ggml_tensor_overhead(), nullptr, true});
    ggml_tensor * rows_not_in_eights = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 20);
    ggml_tensor * f16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 16);
    ggml_tensor * three_dims = ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, 64, 16, 2);
    EXPECT_EQ(murmex::place_repacked_weights({rows_not_in_eights, f16, three_dims, nullptr}, be.cpu),
              nullptr);
    for (const ggml_tensor * t : {rows_not_in_eights, f16, three_dims}) {
        EXPECT_EQ(t->data, nullptr);
    }
    ggml_tensor * eligible = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 16);
    ggml_backend_buffer_t buffer = murmex::place_repacked_weights({rows_not_in_eights, eligible}, be.cpu);
    ASSERT_NE(buffer, nullptr);
    EXPECT_NE(eligible->data, nullptr);
    EXPECT_EQ(rows_not_in_eights->data, nullptr);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}

// A token step's F16 matrix stays plain even where the back end would take it as panels; its Q8_0 twin, and
// the same F16 matrix outside a step, are still placed.
TEST(RepackedWeights, StepMatricesInF16StayPlain) {
    if (!ggml_cpu_has_avx2() || !ggml_cpu_has_f16c() || !ggml_cpu_has_fma()) {
        GTEST_SKIP() << "the repacked layouts need AVX2, FMA and F16C";
    }
    Backend be;
    ggml_context * ctx = ggml_init({4 * ggml_tensor_overhead(), nullptr, true});
    ggml_tensor * f16_step = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 1024, 512);
    ggml_tensor * q8_step = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 1024, 512);
    ggml_tensor * f16_encoder = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 1024, 512);
    ASSERT_TRUE(murmex::repackable_weight(f16_step));
    std::vector<ggml_tensor *> products = {f16_encoder};
    murmex::append_step_weights({f16_step, q8_step, nullptr}, products);
    ggml_backend_buffer_t buffer = murmex::place_repacked_weights(products, be.cpu);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(f16_step->data, nullptr);
    EXPECT_NE(q8_step->data, nullptr);
    EXPECT_NE(f16_encoder->data, nullptr);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}

} // namespace
