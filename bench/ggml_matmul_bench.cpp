// Baseline for the CPU back end: one matrix product of the size of a small encoder's projection, with
// F32, F16 and Q8_0 weights.
#include <benchmark/benchmark.h>

#include "support/seeded_values.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

void matmul(benchmark::State & state, ggml_type weight_type) {
    const int64_t n_in = 512, n_out = 512, n_frames = 200;
    // With no_alloc false, tensor data lives inside this context's 256 MiB buffer, so the data
    // pointers can be filled as soon as the tensors are created.
    ggml_init_params params{256u << 20, nullptr, false};
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, weight_type, n_in, n_out);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_in, n_frames);
    const std::vector<float> wv = test_support::seeded_values(n_in * n_out, 1, 0.1f);
    const std::vector<float> xv = test_support::seeded_values(n_in * n_frames, 2, 1.0f);
    if (weight_type == GGML_TYPE_F32) {
        std::memcpy(w->data, wv.data(), ggml_nbytes(w));
    } else if (weight_type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(wv.data(), static_cast<ggml_fp16_t *>(w->data), n_in * n_out);
    } else {
        // Quantizes all n_out rows of n_in values, starting at row 0 and without an importance
        // matrix. Q8_0 packs 32 values to a block, so a row of 512 fills exactly 16 blocks.
        ggml_quantize_chunk(weight_type, wv.data(), w->data, 0, n_out, n_in, nullptr);
    }
    std::memcpy(x->data, xv.data(), ggml_nbytes(x));
    // Both operands must agree in their first dimension, here 512; the result is n_out by
    // n_frames, 512 by 200. This only records the operation, and the work happens when the graph
    // is computed.
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (auto _ : state) {
        ggml_graph_compute_with_ctx(ctx, graph, threads);
        benchmark::DoNotOptimize(y->data);
    }
    // An item is one multiply-add: 512 * 512 * 200 = 52,428,800 per iteration.
    state.SetItemsProcessed(state.iterations() * n_in * n_out * n_frames);
    ggml_free(ctx);
}

}  // namespace

BENCHMARK_CAPTURE(matmul, f32, GGML_TYPE_F32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(matmul, f16, GGML_TYPE_F16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(matmul, q8_0, GGML_TYPE_Q8_0)->Unit(benchmark::kMillisecond);
