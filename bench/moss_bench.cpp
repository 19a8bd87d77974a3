// One MOSS run on a WAV file, timed by phase.
//
//   moss_bench MODEL.gguf AUDIO.wav THREADS
//
// Warms up on the first second of the file, then transcribes the whole file once, measured (run it with
// MURMEX_NO_REPETITION_GUARD=1 so a random model decodes its whole budget). The session's context is the
// prompt plus the 256-token generation reserve, so the run writes at most 256 tokens whatever the audio
// length. Then times the prompt pass alone on the measured run's audio tokens. Prints one JSON line:
// real-time factor, phase times, prompt length, generated tokens (from the budget warning; -1 when the run
// ended on its own), per-token time and the process's peak resident memory. Run each configuration in its
// own process so the peak belongs to it.

#include "arch/moss/model.h"
#include "blocks/kv_cache.h"
#include "wav_input.h"

#include <ggml-backend.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace ms = murmex::moss;

int generated = -1;

void on_log(int level, const char * text, void *) {
    if (level == MURMEX_LOG_ERROR) {
        std::fprintf(stderr, "%s\n", text);
    }
    const char * mark = std::strstr(text, "output truncated at ");
    if (mark != nullptr) {
        generated = std::atoi(mark + std::strlen("output truncated at "));
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The prompt of `n_samples` of audio, as the run builds it.
std::vector<int32_t> prompt_for(const ms::MossModel & m, int64_t n_samples, std::vector<int32_t> & positions) {
    const ms::MossHParams & hp = m.hparams;
    int64_t t_enc = 0;
    for (int64_t first = 0; first < n_samples; first += ms::chunk_samples(hp)) {
        t_enc += ms::audio_tokens_for_samples(hp, std::min(ms::chunk_samples(hp), n_samples - first));
    }
    std::vector<int32_t> prompt;
    ms::build_prompt(hp, static_cast<int>(t_enc), prompt, positions, nullptr);
    return prompt;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: moss_bench MODEL.gguf AUDIO.wav THREADS\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    murmex_log_set(on_log, nullptr);
    const std::vector<float> audio = read_wav(argv[2]);
    if (audio.empty()) {
        std::fprintf(stderr, "moss_bench: no samples in %s\n", argv[2]);
        return 1;
    }
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(argv[1], &load, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "moss_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    const auto & m = *static_cast<const ms::MossModel *>(model);
    std::vector<int32_t> positions;
    const std::vector<int32_t> prompt = prompt_for(m, static_cast<int64_t>(audio.size()), positions);
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = std::min(static_cast<int32_t>(prompt.size()) + ms::generation_reserve,
                        m.hparams.max_position_embeddings);
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &sp, &session) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "moss_bench: no session\n");
        return 1;
    }
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    murmex_run(session, audio.data(), static_cast<int>(std::min<size_t>(audio.size(), 16000)), &rp);
    generated = -1;
    const auto start = std::chrono::steady_clock::now();
    const murmex_status status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    const double wall_s = seconds_since(start);
    murmex_timings timings;
    murmex_timings_init(&timings);
    murmex_get_timings(session, &timings);

    // The prompt pass alone, on the audio tokens the measured run left in the session.
    auto & s = *static_cast<ms::MossSession *>(session);
    double prefill_ms = -1.0;
    if (ms::ensure_scheduler(s, m) == MURMEX_STATUS_OK) {
        std::vector<float> rows;
        std::vector<float> keep;
        ms::build_audio_injection(m.hparams.hidden_size, static_cast<int>(prompt.size()), s.audio_embeddings,
                                  positions, rows, keep);
        ggml_backend_buffer_clear(s.kv.buffer, 0);
        std::vector<float> logits;
        const int chunk = murmex::causal_lm::prefill_chunk_size();
        const auto p0 = std::chrono::steady_clock::now();
        const murmex_status ps = static_cast<int>(prompt.size()) <= chunk
                                     ? ms::prefill_single(s, m, prompt, rows, keep, logits)
                                     : ms::prefill(s, m, prompt, rows, keep, chunk, logits);
        if (ps == MURMEX_STATUS_OK) {
            prefill_ms = seconds_since(p0) * 1e3;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    const double steps_ms = static_cast<double>(timings.decode_ms) - prefill_ms;
    const double per_token_ms = generated > 1 ? steps_ms / (generated - 1) : 0.0;
    std::printf("{\"threads\": %d, \"audio_s\": %.2f, \"status\": %d, \"rtf\": %.4f, \"mel_ms\": %.1f, "
                "\"encode_ms\": %.1f, \"prefill_ms\": %.1f, \"decode_ms\": %.1f, \"prompt\": %zu, \"generated\": %d, "
                "\"per_token_ms\": %.2f, \"peak_rss_mib\": %.0f}\n",
                threads, audio_s, static_cast<int>(status), wall_s / audio_s, static_cast<double>(timings.mel_ms),
                static_cast<double>(timings.encode_ms), prefill_ms, static_cast<double>(timings.decode_ms),
                prompt.size(), generated, per_token_ms, usage.ru_maxrss / 1024.0);
    murmex_session_free(session);
    murmex_model_free(model);
    return status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED ? 0 : 1;
}
