/*
 * Drives transcription from samples to results, for one utterance or a batch. Both entry points
 * validate the session, compute features, call encode and pass the log-probabilities to
 * ctc_decode. run_batch computes features in parallel and encodes the utterances together in one
 * padded block; if any of them yields no frames, it falls back to calling run for each. The
 * session holds the features, log-probabilities and results, so calls on one session must not
 * overlap.
 */
#include "arch/sensevoice/encode.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <algorithm>
#include <string>

namespace murmex::sensevoice {
namespace {

constexpr int64_t run_window_ms = 30000;
constexpr int window_s = 30;

// In 64 bits: n_samples x 1000 overflows 32 bits past 134 s at 16 kHz.
int64_t duration_ms(int64_t n_samples, int32_t rate) {
    // Rounds down: 40007 samples at 16000 Hz give 2500 ms. An unset rate gives 0 instead of a
    // division by zero.
    return rate > 0 ? n_samples * 1000 / rate : 0;
}

// The ops comparison must come before the cast, because it is what shows that the model is a
// SenseVoiceModel.
bool usable(const murmex_session * session) {
    if (session == nullptr || session->model == nullptr || session->model->ops != &ops) {
        return false;
    }
    const auto & m = *static_cast<const SenseVoiceModel *>(session->model);
    return m.primary_backend != nullptr && m.frontend != nullptr;
}

// Asks the callback once and records a stop in the session, so the caller can tell an abort from
// other failures.
bool aborted(murmex_session & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

} // namespace

murmex_status run(murmex_session * base, const float * samples, int n_samples,
                  const murmex_run_params & params) {
    if (samples == nullptr || n_samples <= 0 || !usable(base)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<SenseVoiceSession *>(base);
    const auto & model = *static_cast<const SenseVoiceModel *>(session.model);
    // Tested before the results are cleared, so an abort at this point keeps the results of the
    // previous run.
    if (aborted(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    // Required before ctc_decode, which appends tokens and segments. It also means that a failure
    // further down leaves no old transcript behind.
    session.clear_results();
    session.mel_us = session.encode_us = session.decode_us = 0;
    const int64_t ms = duration_ms(n_samples, model.hparams.sample_rate);
    // Only a warning: the audio is still processed whole. Exactly 30000 ms does not trigger it.
    if (ms > run_window_ms) {
        log(MURMEX_LOG_WARN,
            "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy "
            "may "
            "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with "
            "VAD). "
            "See murmex_capabilities.max_audio_ms.",
            static_cast<double>(ms) / 1000.0, window_s, window_s);
    }
    const int64_t start = ggml_time_us();
    const int32_t frames =
        model.frontend->compute(samples, static_cast<uint64_t>(n_samples), session.features);
    session.mel_us = ggml_time_us() - start;
    if (frames < 1) {
        log(MURMEX_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)",
            n_samples);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Empty lengths mean no padding, so the graph is built without masks.
    if (const murmex_status s =
            encode(session, session.features.data(), frames, 1, {}, &params, "sensevoice run");
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The four prefix frames are decoded as well, since the language tag is looked for in what
    // they emit.
    ctc_decode(session, model, &params, session.log_probs.data(), frames + 4, model.hparams.vocab_size,
               params.language, n_samples);
    return MURMEX_STATUS_OK;
}

murmex_status run_batch(murmex_session * base, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (samples == nullptr || n_samples == nullptr || n < 1 || !usable(base)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<SenseVoiceSession *>(base);
    const auto & model = *static_cast<const SenseVoiceModel *>(session.model);
    const HParams & hp = model.hparams;
    dump_init();
    // One vector and one frame count per utterance, so the parallel tasks write to separate
    // elements and need no lock.
    std::vector<std::vector<float>> features(static_cast<size_t>(n));
    std::vector<int> frames(static_cast<size_t>(n), 0);
    const int64_t start = ggml_time_us();
    const bool all = parallel_for(n, session.n_threads, [&](int i) {
        if (samples[i] == nullptr || n_samples[i] <= 0) {
            return false;
        }
        frames[i] = model.frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), features[i]);
        return frames[i] >= 1;
    });
    const int64_t mel_us = ggml_time_us() - start;
    // A skipped utterance keeps its initial frame count of 0, so this test finds it too.
    const bool failed = !all || std::any_of(frames.begin(), frames.end(), [](int f) { return f < 1; });
    if (failed) {
        // Run one by one, a bad utterance fails with its own status and the others can still be
        // transcribed. The features computed above are dropped, and run computes them again.
        return run_each_utterance(session, samples, n_samples, n, [&](const float * one, int count) {
            return run(&session, one, count, params);
        });
    }
    const int t_max = *std::max_element(frames.begin(), frames.end());
    // Utterances of equal length need no masks, which also keeps flash attention available.
    const bool padded = std::any_of(frames.begin(), frames.end(), [&](int f) { return f < t_max; });
    for (int i = 0; i < n; ++i) {
        const int64_t ms = duration_ms(n_samples[i], hp.sample_rate);
        if (ms > run_window_ms) {
            log(MURMEX_LOG_WARN,
                "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was "
                "trained on; "
                "accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s "
                "segments "
                "(e.g. with VAD). See murmex_capabilities.max_audio_ms.",
                i, static_cast<double>(ms) / 1000.0, window_s, window_s);
        }
    }
    const size_t din = static_cast<size_t>(hp.d_input);
    // Zero-filled, so the frames after a shorter utterance hold defined values; the masks keep
    // them out of the result.
    std::vector<float> batch(static_cast<size_t>(t_max) * din * static_cast<size_t>(n), 0.0f);
    std::vector<int> lengths(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Utterance i starts at i x t_max x din: with 100 frames of 560 values, utterance 2 starts
        // at 112000.
        std::copy(features[i].begin(), features[i].end(),
                  batch.begin() + static_cast<size_t>(i) * t_max * din);
        lengths[i] = frames[i] + 4;
    }
    if (const murmex_status s = encode(session, batch.data(), t_max, n, padded ? lengths : std::vector<int>{},
                                       &params, "sensevoice run_batch");
        s != MURMEX_STATUS_OK) {
        return s;
    }
    const int vocab = hp.vocab_size;
    // The step between utterances follows the longest one, prefix included, not the utterance's
    // own length.
    const int64_t stride = static_cast<int64_t>(t_max + 4) * vocab;
    // A copy, so the blocks handed to the callback stay valid whatever happens to
    // session.log_probs while results are collected.
    const std::vector<float> log_probs = session.log_probs;
    return run_batch_indexed(
        session, n, log_probs.data(), stride, session.encode_us, mel_us, [&](int i, const float * block) {
            if (dump_enabled()) {
                const std::string name = "ctc.log_probs.b" + std::to_string(i);
                const int64_t shape[2] = {lengths[i], vocab};
                dump_host_f32(name.c_str(), block, static_cast<size_t>(lengths[i]) * vocab, shape, 2,
                              "ctc.log_probs");
            }
            // Decodes only the utterance's own rows: with 60 frames in a batch of 100, that is 64
            // of 104, so padding can't emit tokens.
            ctc_decode(session, model, &params, block, lengths[i], vocab, params.language, n_samples[i]);
            return MURMEX_STATUS_OK;
        });
}

} // namespace murmex::sensevoice
