// The matrix products of Parakeet's 0.6B encoder layer on 10 s of audio (126 frames after subsampling):
// feed-forward in (1024 -> 4096), feed-forward out (4096 -> 1024) and an attention projection
// (1024 -> 1024), with F32, F16 (plain and repacked as panels), plain Q8_0 and repacked Q8_0 weights, on
// the CPU back end; and SenseVoice's feed-forward (512 -> 2048, 2048 -> 512) and joint attention
// projection (512 -> 1536) on 5 s and 30 s (88 and 504 frames) with F32, plain Q8_0 and repacked Q8_0
// weights; and the products of a token step (one row) with F16 weights, plain and as panels: Whisper tiny's
// and base's feed-forward; Canary's and Cohere's attention (1024 -> 1024), feed-forward and Canary's head
// (1024 -> 16384); Moonshine base's gated feed-forward (416 -> 3328) and the heads of Moonshine tiny and
// base (288 and 416 -> 32768); FunASR-Nano's LLM projections (1024 -> 2048, 2048 -> 1024, 3072 -> 1024);
// and base's Whisper step products and head with Q8_0 weights, plain and repacked.
//
//   taskset -c 2-3 build/release/bench/encoder_product_bench --benchmark_min_time=1
//
// The thread count is the number of CPUs the process may use. Times and GFLOP/s are wall-clock: the main
// thread's CPU time leaves out its waits for the other threads.
#include "core/repacked_weights.h"

#include <benchmark/benchmark.h>

#include "support/seeded_values.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <sched.h>

#include <cstring>

#include <vector>

namespace {

enum class Weights { f32, f16, f16_repacked, q8_0, q8_0_repacked };

void product(benchmark::State & state, Weights kind) {
    const int64_t n_in = state.range(0), n_out = state.range(1), frames = state.range(2);
    cpu_set_t cpus;
    const int threads = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_context * ctx = ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    const bool repack = kind == Weights::f16_repacked || kind == Weights::q8_0_repacked;
    const ggml_type type = kind == Weights::f32                                    ? GGML_TYPE_F32
                           : kind == Weights::f16 || kind == Weights::f16_repacked ? GGML_TYPE_F16
                                                                                   : GGML_TYPE_Q8_0;
    ggml_tensor * w = ggml_new_tensor_2d(ctx, type, n_in, n_out);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_in, frames);
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    ggml_backend_buffer_t repacked = repack ? murmex::place_repacked_weights({w}, cpu) : nullptr;
    ggml_backend_buffer_t plain = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    const std::vector<float> wv = test_support::seeded_values(n_in * n_out, 1, 0.03f);
    const std::vector<float> xv = test_support::seeded_values(n_in * frames, 2, 1.0f);
    std::vector<uint8_t> raw(ggml_nbytes(w));
    if (type == GGML_TYPE_F32) {
        std::memcpy(raw.data(), wv.data(), raw.size());
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(wv.data(), reinterpret_cast<ggml_fp16_t *>(raw.data()), n_in * n_out);
    } else {
        ggml_quantize_chunk(type, wv.data(), raw.data(), 0, n_out, n_in, nullptr);
    }
    ggml_backend_tensor_set(w, raw.data(), 0, raw.size());
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    for (auto _ : state) {
        ggml_backend_graph_compute(cpu, graph);
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * n_in * n_out * frames, benchmark::Counter::kIsIterationInvariantRate,
                           benchmark::Counter::kIs1000);
    state.SetLabel(repack && repacked == nullptr ? "not repacked" : "");
    if (repacked != nullptr) {
        ggml_backend_buffer_free(repacked);
    }
    ggml_backend_buffer_free(plain);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

void parakeet_shapes(benchmark::internal::Benchmark * b) {
    b->Args({1024, 4096, 126})
        ->Args({4096, 1024, 126})
        ->Args({1024, 1024, 126})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// The same shapes on 60 s of audio (751 frames), for the repacked Q8_0 product.
void parakeet_long_shapes(benchmark::internal::Benchmark * b) {
    b->Args({1024, 4096, 751})
        ->Args({4096, 1024, 751})
        ->Args({1024, 1024, 751})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

void sensevoice_shapes(benchmark::internal::Benchmark * b) {
    for (const int64_t frames : {88, 504}) {
        b->Args({512, 2048, frames})->Args({2048, 512, frames})->Args({512, 1536, frames});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void whisper_step_shapes(benchmark::internal::Benchmark * b) {
    b->Args({384, 1536, 1})->Args({1536, 384, 1})->Args({512, 2048, 1})->Args({2048, 512, 1});
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void other_step_shapes(benchmark::internal::Benchmark * b) {
    b->Args({1024, 1024, 1})->Args({1024, 4096, 1})->Args({4096, 1024, 1})->Args({1024, 16384, 1});
    b->Args({416, 3328, 1})->Args({288, 32768, 1})->Args({416, 32768, 1});
    b->Args({1024, 2048, 1})->Args({2048, 1024, 1})->Args({3072, 1024, 1});
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

// Whisper base's token step with Q8_0 weights: a projection, the feed-forward and the tied head (its 51865
// rows padded to whole eights, as the repacked head copy holds them).
void whisper_step_q8_0_shapes(benchmark::internal::Benchmark * b) {
    b->Args({512, 512, 1})->Args({512, 2048, 1})->Args({2048, 512, 1})->Args({512, 51872, 1});
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

} // namespace

BENCHMARK_CAPTURE(product, whisper_step_f16, Weights::f16)->Apply(whisper_step_shapes);
BENCHMARK_CAPTURE(product, whisper_step_f16_repacked, Weights::f16_repacked)->Apply(whisper_step_shapes);
BENCHMARK_CAPTURE(product, step_f16, Weights::f16)->Apply(other_step_shapes);
BENCHMARK_CAPTURE(product, step_f16_repacked, Weights::f16_repacked)->Apply(other_step_shapes);
BENCHMARK_CAPTURE(product, whisper_step_q8_0, Weights::q8_0)->Apply(whisper_step_q8_0_shapes);
BENCHMARK_CAPTURE(product, whisper_step_q8_0_repacked, Weights::q8_0_repacked)
    ->Apply(whisper_step_q8_0_shapes);
BENCHMARK_CAPTURE(product, f32, Weights::f32)->Apply(parakeet_shapes);
BENCHMARK_CAPTURE(product, f16, Weights::f16)->Apply(parakeet_shapes);
BENCHMARK_CAPTURE(product, f16_repacked, Weights::f16_repacked)->Apply(parakeet_shapes);
BENCHMARK_CAPTURE(product, q8_0, Weights::q8_0)->Apply(parakeet_shapes);
BENCHMARK_CAPTURE(product, q8_0_repacked, Weights::q8_0_repacked)->Apply(parakeet_shapes);
BENCHMARK_CAPTURE(product, q8_0_repacked_60s, Weights::q8_0_repacked)->Apply(parakeet_long_shapes);
BENCHMARK_CAPTURE(product, sensevoice_f32, Weights::f32)->Apply(sensevoice_shapes);
BENCHMARK_CAPTURE(product, sensevoice_q8_0, Weights::q8_0)->Apply(sensevoice_shapes);
BENCHMARK_CAPTURE(product, sensevoice_q8_0_repacked, Weights::q8_0_repacked)->Apply(sensevoice_shapes);
