// Times the Whisper graphs of one model: the encoder pass over one 30-s window and one cached decoder
// step (the reusable step graph after a four-token prompt), each after a warm-up, median of the runs.
//   whisper_bench MODEL.gguf THREADS [RUNS]
// Prints one JSON line: encoder seconds, step milliseconds, peak resident memory.

#include "arch/whisper/whisper.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace wh = murmex::whisper;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The vector comes in by value, so sorting leaves the caller's order alone. It must hold at least
// one value. For an even count this takes the upper middle value: of four times it returns the
// third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Pairs a ggml context with the allocator that gives its tensors memory on the backend. The
// context is opened with no_alloc set, so `bytes` has to cover only tensor and graph descriptors,
// not tensor data. Graphs and tensors built in it stay valid only while this object lives.
struct Graph {
    explicit Graph(ggml_backend_t backend, size_t bytes)
        : ctx(ggml_init({bytes, nullptr, true})),
          alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend))) {}
    ~Graph() {
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
    }
    ggml_context * ctx;
    ggml_gallocr_t alloc;
};

} // namespace

int main(int argc, char ** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: whisper_bench MODEL.gguf THREADS [RUNS]\n");
        return 2;
    }
    const int threads = std::atoi(argv[2]);
    // At least one run is kept even when the argument is not a number (atoi gives 0), so the
    // encoder median has a value to pick.
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    murmex_log_set([](int, const char *, void *) {}, nullptr);
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * handle = nullptr;
    if (murmex_model_load_file(argv[1], &load, &handle) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "whisper_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    const auto & m = *static_cast<const wh::WhisperModel *>(handle);
    const wh::HParams & hp = m.hparams;
    ggml_backend_t backend = m.primary_backend;
    // The encoder, cross-cache and step graphs all compute on this one backend, so the thread
    // count set here holds for each of them.
    ggml_backend_cpu_set_n_threads(backend, threads);
    const int frames = wh::window_frames(hp);

    // Encoder over one window.
    Graph enc(backend, 16 * 1024 * 1024);
    const wh::EncoderGraph eg = wh::build_encoder_graph(enc.ctx, m.weights, hp, frames, true);
    if (eg.graph == nullptr || !ggml_gallocr_alloc_graph(enc.alloc, eg.graph)) {
        return 1;
    }
    std::vector<float> mel(static_cast<size_t>(frames) * hp.num_mel_bins);
    for (size_t i = 0; i < mel.size(); ++i) {
        mel[i] = std::sin(static_cast<float>(i) * 0.001f);
    }
    ggml_backend_tensor_set(eg.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    std::vector<double> encoder_times;
    // Runs one pass more than asked and drops the first: with RUNS = 3 there are four passes and
    // three recorded times.
    for (int r = 0; r <= runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend, eg.graph);
        if (r > 0) {
            encoder_times.push_back(seconds_since(start));
        }
    }
    const int t_enc = static_cast<int>(eg.out->ne[1]);
    wh::EncOut out;
    wh::enc_out_init(out, backend, hp.enc_d_model, t_enc);
    // The encoder output is copied into a tensor of its own, which the cross-cache graph below
    // then takes as its input from outside the encoder's context.
    ggml_backend_tensor_copy(eg.out, out.tensor);

    // Cross caches, then the step graph for every position of the decoder context.
    wh::KvCache kv;
    const ggml_type kv_type = wh::choose_kv_type(m, 0);
    wh::kv_cache_init(kv, backend, hp.max_target_positions, t_enc, hp.dec_d_model, hp.dec_n_layers, kv_type);
    Graph cross(backend, 8 * 1024 * 1024);
    const wh::CrossKvGraph cg = wh::build_cross_kv_graph(cross.ctx, m.weights, hp, kv, out.tensor, t_enc);
    ggml_gallocr_alloc_graph(cross.alloc, cg.graph);
    // The decoder steps read the cross caches in `kv`, so this has to finish before the first
    // step. It runs once and is not timed.
    ggml_backend_graph_compute(backend, cg.graph);

    Graph step(backend, 8 * 1024 * 1024);
    // The graph is built once for the full decoder length; from step to step only its input
    // tensors change.
    const wh::StepGraph sg =
        wh::build_step_graph(step.ctx, m.weights, hp, kv, hp.max_target_positions, t_enc, true);
    if (sg.graph == nullptr || !ggml_gallocr_alloc_graph(step.alloc, sg.graph)) {
        return 1;
    }
    std::vector<float> cross_mask(static_cast<size_t>(sg.cross_mask != nullptr ? sg.cross_mask->ne[0] : 0));
    for (size_t j = 0; j < cross_mask.size(); ++j) {
        // Zero leaves an attention score as it is, and minus infinity takes the position out of
        // the softmax. Columns from t_enc on hold no encoder output.
        cross_mask[j] = static_cast<int>(j) < t_enc ? 0.0f : -INFINITY;
    }
    if (sg.cross_mask != nullptr) {
        ggml_backend_tensor_set(sg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(float));
    }
    const int32_t prompt[] = {hp.sot_token_id, hp.sot_token_id + 1, hp.no_timestamps_token_id, 440};
    // Four prompt steps and eight timed steps per run: RUNS = 3 gives 28 steps, 24 of them timed,
    // unless the decoder context ends sooner.
    const int n_steps = 4 + 8 * runs;
    std::vector<double> step_times;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(sg.max_n_kv));
    for (int pos = 0; pos < n_steps && pos < hp.max_target_positions; ++pos) {
        const int32_t token = pos < 4 ? prompt[pos] : 440;
        const int64_t row = pos;
        for (int j = 0; j < sg.max_n_kv; ++j) {
            // A step may attend to itself and to earlier positions only: at pos = 2, entries 0 to
            // 2 are open and the rest are closed. The mask is filled before the clock starts, so
            // its cost stays out of the step time.
            mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(j <= pos ? 0.0f : -INFINITY);
        }
        const auto start = std::chrono::steady_clock::now();
        ggml_backend_tensor_set(sg.token_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(sg.pos_id, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ggml_backend_graph_compute(backend, sg.graph);
        // Reading the logits back is inside the timed span, as are the input uploads above.
        std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
        ggml_backend_tensor_get(sg.logits, logits.data(), 0, logits.size() * sizeof(float));
        // The prompt steps must still run, since they fill the cache rows that later steps attend
        // to.
        if (pos >= 4) {
            step_times.push_back(seconds_since(start));
        }
    }
    rusage usage{};
    // Linux reports ru_maxrss in KiB, hence the division by 1024 below. It is the peak of the
    // whole process, model loading included.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"encoder_s\": %.4f, \"step_ms\": %.3f, \"peak_rss_mb\": %.1f}\n", median(encoder_times),
                1000.0 * median(step_times), static_cast<double>(usage.ru_maxrss) / 1024.0);
    wh::kv_cache_free(kv);
    wh::enc_out_free(out);
    murmex_model_free(handle);
    return 0;
}
