// One FunASR-Nano run on a WAV file, timed by phase.
//
//   funasr_nano_bench MODEL.gguf AUDIO.wav THREADS
//
// Transcribes one second of the file to warm up, then the whole file once, measured: real-time factor,
// features, encoder and adaptor, decode. The decode's token count is read from the run's truncation
// warning (run with MURMEX_NO_REPETITION_GUARD=1 so the decode runs to its budget); the prefill (encoder,
// adaptor and the prompt pass up to the first token) is timed once more on its own, through the
// family's graphs, so that the per-token time is the rest of the decode divided by the later tokens.
// Prints one JSON line with the process's peak resident memory; run each configuration in its own process.

#include "arch/funasr_nano/audio_graphs.h"
#include "arch/funasr_nano/decoder.h"
#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run_common.h"
#include "core/threads.h"
#include "murmex.h"
#include "wav_input.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fn = murmex::funasr_nano;

namespace {

void on_log(int level, const char * text, void * user) {
    const char * marker = "output truncated at ";
    if (const char * at = std::strstr(text, marker)) {
        *static_cast<int *>(user) = std::atoi(at + std::strlen(marker));
    } else if (level == MURMEX_LOG_ERROR) {
        std::fprintf(stderr, "%s\n", text);
    }
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Encoder, adaptor and the prompt pass to the first token, as the run does them (features not timed).
double prefill_ms(murmex_session * session, const float * samples, int n_samples) {
    auto & s = static_cast<fn::FunAsrNanoSession &>(*session);
    const auto & m = static_cast<const fn::FunAsrNanoModel &>(*s.model);
    const fn::HParams & hp = m.hparams;
    const int32_t frames = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.features);
    const auto start = std::chrono::steady_clock::now();
    int64_t us = 0;
    if (frames <= 0 ||
        fn::encode_audio(s, m, s.features, frames, s.audio_embeds, false, us) != MURMEX_STATUS_OK) {
        return NAN;
    }
    const int32_t n_audio = fn::audio_token_count(frames, hp.use_low_frame_rate);
    std::vector<int32_t> prompt;
    int32_t prefix = 0;
    fn::build_prompt_tokens(m.vocab, m.chat_ids, "", nullptr, false, n_audio, prompt, prefix);
    const auto n = static_cast<int32_t>(prompt.size());
    fn::reset_compute_ctx(s, 16);
    const fn::PrefillGraph g = fn::build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, n, n_audio, prefix,
                                                       n - prefix - n_audio, {s.flash_decoder, true});
    if (g.graph == nullptr) {
        return NAN;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return NAN;
    }
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_in, s.audio_embeds.data(), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = fn::causal_mask_f16(n);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    murmex::set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return NAN;
    }
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return ms_since(start);
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: funasr_nano_bench MODEL.gguf AUDIO.wav THREADS\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    int generated = 0;
    murmex_log_set(on_log, &generated);
    const std::vector<float> audio = read_wav(argv[2]);
    if (audio.size() < 16000) {
        std::fprintf(stderr, "funasr_nano_bench: need at least one second of audio in %s\n", argv[2]);
        return 1;
    }
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(argv[1], &load, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "funasr_nano_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &sp, &session) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "funasr_nano_bench: no session\n");
        return 1;
    }
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    murmex_run(session, audio.data(), 16000, &rp);
    generated = 0;
    const auto start = std::chrono::steady_clock::now();
    const murmex_status status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    const double wall_s = ms_since(start) / 1000.0;
    murmex_timings timings;
    murmex_timings_init(&timings);
    murmex_get_timings(session, &timings);
    const double prefill = prefill_ms(session, audio.data(), static_cast<int>(audio.size()));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    const double decode_ms = static_cast<double>(timings.decode_ms);
    const double first_token_ms = prefill - static_cast<double>(timings.encode_ms);
    std::printf("{\"side\": \"murmex\", \"threads\": %d, \"audio_s\": %.2f, \"status\": %d, \"rtf\": %.4f, "
                "\"mel_ms\": %.1f, \"encode_ms\": %.1f, \"prefill_ms\": %.1f, \"decode_ms\": %.1f, "
                "\"generated\": %d, \"per_token_ms\": %.2f, \"peak_rss_mib\": %.0f}\n",
                threads, audio_s, static_cast<int>(status), wall_s / audio_s,
                static_cast<double>(timings.mel_ms), static_cast<double>(timings.encode_ms), prefill,
                decode_ms, generated, generated > 1 ? (decode_ms - first_token_ms) / (generated - 1) : 0.0,
                usage.ru_maxrss / 1024.0);
    murmex_session_free(session);
    murmex_model_free(model);
    return status == MURMEX_STATUS_OUTPUT_TRUNCATED && generated > 0 ? 0 : 1;
}
