// The CPU flash-attention kernel's tiled (prefill) path alone, at two encoder shapes: Whisper base's
// encoder self-attention over a 30 s window (F32 Q/K/V as head views of the projections, no mask) and a
// Parakeet encoder layer over 10 s (F16 K/V, the positional scores as a per-head F16 mask). One thread
// unless --threads says otherwise; pin it with taskset. Reports milliseconds and GFLOP/s of the two
// products (4 * queries * keys * head size * heads).
#include <benchmark/benchmark.h>

#include "support/seeded_values.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int bench_threads = 1;

struct Shape {
    int64_t queries;
    int64_t keys;
    int64_t heads;
    int64_t head_dim;
    ggml_type kv_type;
    bool mask;
};

void fill(ggml_tensor * t, uint64_t seed, float scale) {
    const std::vector<float> v =
        test_support::seeded_values(static_cast<size_t>(ggml_nelements(t)), seed, scale);
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(t->data, v.data(), ggml_nbytes(t));
    } else {
        ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t *>(t->data), ggml_nelements(t));
    }
}

void flash_attention(benchmark::State & state, Shape s) {
    ggml_init_params params{512u << 20, nullptr, false};
    ggml_context * ctx = ggml_init(params);
    // Q, K and V as the encoders hand them over: [head_dim, heads, frames] permuted to heads-major views.
    ggml_tensor * q_rows = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.head_dim, s.heads, s.queries);
    ggml_tensor * k_rows = ggml_new_tensor_3d(ctx, s.kv_type, s.head_dim, s.heads, s.keys);
    ggml_tensor * v_rows = ggml_new_tensor_3d(ctx, s.kv_type, s.head_dim, s.heads, s.keys);
    fill(q_rows, 1, 1.0f);
    fill(k_rows, 2, 1.0f);
    fill(v_rows, 3, 1.0f);
    ggml_tensor * q = ggml_permute(ctx, q_rows, 0, 2, 1, 3);
    ggml_tensor * k = ggml_permute(ctx, k_rows, 0, 2, 1, 3);
    ggml_tensor * v = ggml_permute(ctx, v_rows, 0, 2, 1, 3);
    ggml_tensor * mask = nullptr;
    if (s.mask) {
        mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, s.keys, s.queries, s.heads);
        fill(mask, 4, 2.0f);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
    ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    for (auto _ : state) {
        ggml_graph_compute_with_ctx(ctx, graph, bench_threads);
        benchmark::DoNotOptimize(out->data);
    }
    const double flops = 4.0 * static_cast<double>(s.queries * s.keys * s.head_dim * s.heads);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9,
                                                   benchmark::Counter::kIsRate);
    ggml_free(ctx);
}

} // namespace

BENCHMARK_CAPTURE(flash_attention, whisper_base_30s, Shape{1500, 1500, 8, 64, GGML_TYPE_F32, false})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(flash_attention, parakeet_10s, Shape{126, 126, 8, 128, GGML_TYPE_F16, true})
    ->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) {
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--threads=", 0) == 0) {
            bench_threads = std::max(1, std::atoi(arg.c_str() + 10));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
