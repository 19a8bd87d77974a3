// Batches of small F32 products (an attention's heads: a computed left side read through a view whose rows
// are a head's slice of wider rows), which the CPU back end gives to its threads as whole products when the
// batch divides among them. Each output is the same sum in the same order whichever thread computes it, so
// the result must equal the one-thread product bit for bit, and a float64 reference on the host to F32
// rounding (sums of 128 unit terms: 1e-5 of the largest output).
#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "random_values.h"

namespace {

using murmex_test::random_values;

struct Case {
    const char * name;
    int64_t k;
    int64_t rows;   // of the left side (output width)
    int64_t inputs; // right-side rows
    int64_t heads;
    int threads;
};

// The product of the head views of a [k * heads, rows] left side (computed: scaled by one) with the right
// side [k, inputs, heads], at `threads`.
std::vector<float> heads_product(const Case & c, int threads, const std::vector<float> & a,
                                 const std::vector<float> & b) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_context * ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ggml_tensor * wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k * c.heads, c.rows);
    ggml_tensor * right = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.inputs, c.heads);
    ggml_backend_buffer_t leaves = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ggml_backend_tensor_set(wide, a.data(), 0, ggml_nbytes(wide));
    ggml_backend_tensor_set(right, b.data(), 0, ggml_nbytes(right));
    ggml_tensor * computed = ggml_scale(ctx, wide, 1.0f);
    ggml_tensor * left = ggml_view_3d(ctx, computed, c.k, c.rows, c.heads, computed->nb[1],
                                      c.k * sizeof(float), 0); // [k, rows, heads]
    ggml_tensor * y = ggml_mul_mat(ctx, left, right);          // [rows, inputs, heads]
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    std::vector<float> out;
    if (ggml_gallocr_alloc_graph(galloc, gf) && ggml_backend_graph_compute(cpu, gf) == GGML_STATUS_SUCCESS) {
        out.resize(static_cast<size_t>(ggml_nelements(y)));
        ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
    }
    ggml_gallocr_free(galloc);
    ggml_backend_buffer_free(leaves);
    ggml_free(ctx);
    ggml_backend_free(cpu);
    return out;
}

TEST(BatchedProduct, HeadsSplitAmongThreadsMatchOneThreadExactly) {
    const Case cases[] = {
        {"heads divide among the threads (positional scores' shape)", 128, 252, 126, 8, 2},
        {"heads divide among four threads, odd input rows", 64, 36, 13, 8, 4},
        {"heads do not divide: shared products", 128, 252, 126, 7, 2},
        {"one head per thread", 32, 8, 5, 3, 3},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> a = random_values(static_cast<size_t>(c.k * c.heads * c.rows), 1);
        const std::vector<float> b = random_values(static_cast<size_t>(c.k * c.inputs * c.heads), 2);
        const std::vector<float> split = heads_product(c, c.threads, a, b);
        const std::vector<float> single = heads_product(c, 1, a, b);
        ASSERT_EQ(split.size(), static_cast<size_t>(c.rows * c.inputs * c.heads));
        ASSERT_EQ(split, single);
        double worst = 0.0;
        double largest = 0.0;
        for (int64_t h = 0; h < c.heads; ++h) {
            for (int64_t j = 0; j < c.inputs; ++j) {
                for (int64_t i = 0; i < c.rows; ++i) {
                    double want = 0.0;
                    for (int64_t d = 0; d < c.k; ++d) {
                        want += static_cast<double>(a[static_cast<size_t>(i * c.k * c.heads + h * c.k + d)]) *
                                b[static_cast<size_t>((h * c.inputs + j) * c.k + d)];
                    }
                    const float got = split[static_cast<size_t>((h * c.inputs + j) * c.rows + i)];
                    worst = std::max(worst, std::fabs(got - want));
                    largest = std::max(largest, std::fabs(want));
                }
            }
        }
        EXPECT_LE(worst, 1e-5 * largest);
    }
}

} // namespace
