/*
 * Carries a batch of utterances through the stages on either side of the token decode, with each
 * utterance's `active` flag steering it. Feature extraction sets the flag, and encoding clears it
 * for an utterance that is too long, fails or yields no frames. The mask builder copies the flags
 * out for the decoder, and the result step reads them to choose between a bare status and a filled
 * result. Utterances are never removed, so index j means the same one in every array.
 */
#include "decode/encdec_batch.h"

#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/batched_greedy.h"
#include "frontend/mel_frontend.h"

#include <algorithm>
#include <cmath>

namespace murmex {

// `u` must already have one entry per utterance, since its size sets how many samples and counts
// are read.
int64_t compute_batch_features(const MelFrontend & frontend, const float * const * samples,
                               const int * counts, int threads, std::vector<EncDecUtterance> & u) {
    const int n = static_cast<int>(u.size());
    const int workers = backend_thread_count(threads, hardware_threads());
    const int64_t start = ggml_time_us();
    // Each call writes only to its own entry of `u`, so the workers need no lock. A failed one
    // keeps active 0 and its default invalid-argument status.
    parallel_for(n, workers, [&](int j) {
        EncDecUtterance & one = u[static_cast<size_t>(j)];
        int32_t mels = 0;
        int32_t frames = 0;
        if (samples[j] != nullptr && counts[j] > 0 &&
            frontend.compute(samples[j], static_cast<uint64_t>(counts[j]), one.mel, &mels, &frames, 1, 0) ==
                MURMEX_STATUS_OK &&
            frames >= 1) {
            one.frames = frames;
            one.active = 1;
        }
        return true;
    });
    return ggml_time_us() - start;
}

murmex_status encode_batch(SessionCore & session, std::vector<EncDecUtterance> & u, const BatchEncoding & how,
                           int & t_max, int64_t & encode_us) {
    t_max = 0;
    for (size_t j = 0; j < u.size(); ++j) {
        EncDecUtterance & one = u[j];
        if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
            session.aborted = 1;
            return MURMEX_STATUS_ABORTED;
        }
        if (one.active == 0) {
            continue;
        }
        // The length is worked out from the mel frames before encoding, so an utterance over the
        // limit costs no encoder time and the rest of the batch goes on.
        const int64_t frames = how.encoder_frames(one.frames);
        if (how.max_frames > 0 && frames > how.max_frames) {
            log(MURMEX_LOG_ERROR,
                "%s run_batch: utterance %d too long \xE2\x80\x94 %lld encoder frames exceed the %d the "
                "model "
                "supports (~%.0f s max). See murmex_capabilities.max_audio_ms.",
                how.tag, static_cast<int>(j), static_cast<long long>(frames), how.max_frames,
                static_cast<double>(how.max_audio_ms) / 1000.0);
            one.status = MURMEX_STATUS_INPUT_TOO_LONG;
            one.active = 0;
            continue;
        }
        // Such an utterance drops out without failing the batch, and its `status` field is what
        // the results report later. The function can therefore return OK with t_max still 0.
        if (how.encode(one, encode_us) != MURMEX_STATUS_OK || one.t == 0) {
            one.active = 0;
            continue;
        }
        t_max = std::max(t_max, one.t);
    }
    return MURMEX_STATUS_OK;
}

std::vector<ggml_fp16_t> cross_attention_mask(const std::vector<EncDecUtterance> & u, int t_max,
                                              std::vector<uint8_t> & active) {
    std::vector<ggml_fp16_t> mask(u.size() * static_cast<size_t>(t_max), ggml_fp32_to_fp16(-INFINITY));
    active.assign(u.size(), 0);
    for (size_t j = 0; j < u.size(); ++j) {
        // With t_max 4, an active utterance of 2 frames gets 0, 0, -inf, -inf. An inactive row
        // still opens one column, because a softmax over nothing but -inf gives NaN. This needs a
        // t_max of at least 1.
        const int open = u[j].active != 0 ? std::min(t_max, u[j].t) : 1;
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(j * static_cast<size_t>(t_max)), open,
                    ggml_fp32_to_fp16(0.0f));
        active[j] = u[j].active;
    }
    return mask;
}

// A kv_cap of 50 gives 32, and one of 100 gives 64.
int first_window(int kv_cap) {
    for (int w = 64; w >= 1; w /= 2) {
        if (w <= kv_cap) {
            return w;
        }
    }
    return 0;
}

void push_batch_results(
    murmex_session & session, const std::vector<EncDecUtterance> & u,
    const std::vector<std::vector<int32_t>> & tokens, const std::vector<uint8_t> & ends,
    const BatchTimes & times,
    const std::function<void(const std::vector<int32_t> & ids, UtteranceResult & r)> & fill) {
    // The floor of 1 keeps the divisions below defined when no utterance is active.
    const auto n_active = std::max<int64_t>(
        1, std::count_if(u.begin(), u.end(), [](const EncDecUtterance & one) { return one.active == 1; }));
    for (size_t j = 0; j < u.size(); ++j) {
        UtteranceResult r;
        if (u[j].active == 0) {
            r.status = u[j].status;
            session.batch_results.push_back(std::move(r));
            continue;
        }
        fill(tokens[j], r);
        r.has_result = 1;
        r.status = MURMEX_STATUS_OK;
        // Status and times are set after `fill`, so they replace whatever it put there. A stop on
        // repetition marks the session truncated as well, though the utterance gets its own
        // status.
        if (ends[j] != end_by_eos) {
            session.truncated = 1;
            r.status = ends[j] == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION
                                                    : MURMEX_STATUS_OUTPUT_TRUNCATED;
        }
        // Integer division drops the remainder: 1000 us over 3 active utterances is 333 each.
        r.mel_us = times.mel_us / n_active;
        r.encode_us = times.encode_us / n_active;
        r.decode_us = times.decode_us / n_active;
        session.batch_results.push_back(std::move(r));
    }
}

void log_batch_times(const char * tag, int n, int t_max, int kv_cap, int prompt, const BatchTimes & times) {
    if (!env_flag("MURMEX_PERF_DEBUG")) {
        return;
    }
    log(MURMEX_LOG_DEBUG,
        "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial "
        "x%d)  decode=%.1fms (batched)",
        tag, n, t_max, kv_cap, prompt, static_cast<double>(times.mel_us) / 1000.0,
        static_cast<double>(times.encode_us) / 1000.0, n, static_cast<double>(times.decode_us) / 1000.0);
}

} // namespace murmex
