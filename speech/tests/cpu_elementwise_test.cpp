// Element-wise kernels of the CPU back end that our ggml patches vectorise: the sigmoid of F32 rows (the
// convolution module's gate) against a float64 reference, and against the element-by-element conversion
// the cast of a strided F32 view to F16 (keys, values and masks for flash attention) and the copy of a
// transposed F32 matrix (cross values kept by time, channel-major layouts).
#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cmath>
#include <initializer_list>
#include <vector>

namespace {

struct CpuGraph {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_context * ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ggml_backend_buffer_t leaves = nullptr;
    ggml_gallocr_t galloc = nullptr;

    CpuGraph() { ggml_backend_cpu_set_n_threads(cpu, 2); }
    CpuGraph(const CpuGraph &) = delete;
    CpuGraph & operator=(const CpuGraph &) = delete;
    ~CpuGraph() {
        ggml_gallocr_free(galloc);
        ggml_backend_buffer_free(leaves);
        ggml_free(ctx);
        ggml_backend_free(cpu);
    }

    void allocate_leaves() { leaves = ggml_backend_alloc_ctx_tensors(ctx, cpu); }

    bool compute(std::initializer_list<ggml_tensor *> outputs) {
        ggml_cgraph * gf = ggml_new_graph(ctx);
        for (ggml_tensor * out : outputs) {
            ggml_build_forward_expand(gf, out);
        }
        galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        return ggml_gallocr_alloc_graph(galloc, gf) &&
               ggml_backend_graph_compute(cpu, gf) == GGML_STATUS_SUCCESS;
    }
};

// Rows of 37 take both the vector body and the scalar tail; the values reach where exp(-x) overflows and
// where the result is subnormal. float32 rounding of 1 / (1 + e) and a vector exp good to a few ulp stay
// within 1e-6 relative; 1e-30 absolute covers the subnormal end.
TEST(CpuElementwise, SigmoidOfF32RowsMatchesFloat64) {
    std::vector<float> values = {-120.0f, -88.7f, -87.0f, -30.0f, -5.5f, -1.0f, -1e-3f, -0.0f, 0.0f,
                                 1e-7f,   0.5f,   1.0f,   3.25f,  9.0f,  17.0f, 30.0f,  88.7f, 120.0f};
    while (values.size() < 37 * 3) {
        values.push_back(-12.0f + 0.23f * static_cast<float>(values.size()));
    }
    CpuGraph g;
    ggml_tensor * x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, 37, 3);
    g.allocate_leaves();
    ggml_backend_tensor_set(x, values.data(), 0, values.size() * sizeof(float));
    ggml_tensor * y = ggml_sigmoid(g.ctx, x);
    ASSERT_TRUE(g.compute({y}));
    std::vector<float> got(values.size());
    ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));
    for (size_t i = 0; i < values.size(); ++i) {
        const double want = 1.0 / (1.0 + std::exp(-static_cast<double>(values[i])));
        EXPECT_NEAR(got[i], want, 1e-6 * want + 1e-30) << "x=" << values[i];
    }
}

// A [4, 5, 3] tensor seen as [4, 3, 5] (the head-major view of a projection) cast to F16.
TEST(CpuElementwise, CastOfPermutedViewToF16MatchesElementConversion) {
    CpuGraph g;
    ggml_tensor * x = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 4, 5, 3);
    g.allocate_leaves();
    std::vector<float> values(60);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = std::ldexp(1.0f + 0.013f * static_cast<float>(i), static_cast<int>(i % 19) - 9) *
                    (i % 3 == 0 ? -1.0f : 1.0f);
    }
    ggml_backend_tensor_set(x, values.data(), 0, values.size() * sizeof(float));
    ggml_tensor * y = ggml_cast(g.ctx, ggml_permute(g.ctx, x, 0, 2, 1, 3), GGML_TYPE_F16);
    ASSERT_TRUE(g.compute({y}));
    std::vector<ggml_fp16_t> got(values.size());
    ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(ggml_fp16_t));
    for (int64_t j = 0; j < 5; ++j) {
        for (int64_t h = 0; h < 3; ++h) {
            for (int64_t e = 0; e < 4; ++e) {
                const float source = values[static_cast<size_t>(e + 4 * j + 20 * h)];
                EXPECT_EQ(got[static_cast<size_t>(e + 4 * h + 12 * j)], ggml_fp32_to_fp16(source))
                    << "element " << e << " frame " << j << " head " << h;
            }
        }
    }
}

// A [19, 13, 2] tensor transposed to [13, 19, 2]: 8x8 blocks with tails in both directions and two slices,
// copied contiguous as F32 and cast to F16 into rows padded to 16 (whose padding stays as it was).
TEST(CpuElementwise, CopyOfTransposedMatrixMatchesElementCopy) {
    constexpr int64_t n0 = 19, n1 = 13, n2 = 2, padded = 16;
    CpuGraph g;
    ggml_tensor * x = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, n0, n1, n2);
    ggml_tensor * f16 = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F16, padded * n0 * n2);
    g.allocate_leaves();
    std::vector<float> values(static_cast<size_t>(n0 * n1 * n2));
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = std::ldexp(1.0f + 0.0071f * static_cast<float>(i), static_cast<int>(i % 23) - 11) *
                    (i % 5 == 0 ? -1.0f : 1.0f);
    }
    const ggml_fp16_t sentinel = ggml_fp32_to_fp16(-7.0f);
    const std::vector<ggml_fp16_t> untouched(static_cast<size_t>(ggml_nelements(f16)), sentinel);
    ggml_backend_tensor_set(x, values.data(), 0, values.size() * sizeof(float));
    ggml_backend_tensor_set(f16, untouched.data(), 0, untouched.size() * sizeof(ggml_fp16_t));
    ggml_tensor * transposed = ggml_transpose(g.ctx, x);
    ggml_tensor * f32 = ggml_cont(g.ctx, transposed);
    ggml_tensor * padded_rows = ggml_view_3d(g.ctx, f16, n1, n0, n2, padded * sizeof(ggml_fp16_t),
                                             padded * n0 * sizeof(ggml_fp16_t), 0);
    ASSERT_TRUE(g.compute({f32, ggml_cpy(g.ctx, transposed, padded_rows)}));
    std::vector<float> got32(values.size());
    std::vector<ggml_fp16_t> got16(untouched.size());
    ggml_backend_tensor_get(f32, got32.data(), 0, got32.size() * sizeof(float));
    ggml_backend_tensor_get(f16, got16.data(), 0, got16.size() * sizeof(ggml_fp16_t));
    for (int64_t k = 0; k < n2; ++k) {
        for (int64_t row = 0; row < n0; ++row) {
            for (int64_t col = 0; col < padded; ++col) {
                const auto at16 = static_cast<size_t>(col + padded * (row + n0 * k));
                if (col >= n1) {
                    EXPECT_EQ(got16[at16], sentinel) << "padding of row " << row;
                    continue;
                }
                const float source = values[static_cast<size_t>(row + n0 * (col + n1 * k))];
                EXPECT_EQ(got32[static_cast<size_t>(col + n1 * (row + n0 * k))], source)
                    << "F32 row " << row << " column " << col << " slice " << k;
                EXPECT_EQ(got16[at16], ggml_fp32_to_fp16(source))
                    << "F16 row " << row << " column " << col << " slice " << k;
            }
        }
    }
}

} // namespace
