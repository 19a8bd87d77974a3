#include "arch/whisper/decode.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/segments.h"

#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace murmex::whisper {
namespace {

constexpr double seconds_per_timestamp = 0.02;

struct Setup {
    bool want_ts = false;
    int32_t task_token = -1;
    int32_t language_token = -1;
    bool multilingual = false;
};

murmex_status choose_task_and_language(const WhisperModel & model, const murmex_run_params & params,
                                       Setup & s) {
    const HParams & hp = model.hparams;
    if (params.timestamps == 3) {
        return MURMEX_STATUS_UNSUPPORTED_TIMESTAMPS;
    }
    const bool has_prefix = params.prefix != nullptr && params.prefix[0] != '\0';
    s.want_ts = params.timestamps == 2 || (params.timestamps == 1 && !has_prefix);
    s.multilingual = model.capabilities.supports_language_detect != 0;
    if (s.multilingual) {
        s.task_token = params.task == 1 ? hp.translate_token_id : hp.transcribe_token_id;
        if (s.task_token < 0) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
    } else if (params.task == 1) {
        log(MURMEX_LOG_ERROR,
            "whisper run: this model does not support translate (non-multilingual variant)");
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (params.language != nullptr && params.language[0] != '\0') {
        if (s.multilingual) {
            const auto & names = model.language_names;
            const auto it = std::find(names.begin(), names.end(), std::string(params.language));
            if (it == names.end() ||
                static_cast<size_t>(it - names.begin()) >= model.language_token_ids.size()) {
                log(MURMEX_LOG_ERROR,
                    "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                    params.language);
                return MURMEX_STATUS_INVALID_ARGUMENT;
            }
            s.language_token = model.language_token_ids[static_cast<size_t>(it - names.begin())];
        } else if (std::strcmp(params.language, "en") != 0) {
            log(MURMEX_LOG_ERROR,
                "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                params.language);
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    return MURMEX_STATUS_OK;
}

// The log-mel of the whole input, frame-major, in session.mel; the frame count in `frames`.
murmex_status compute_features(WhisperSession & session, const WhisperModel & model, const float * samples,
                               int n_samples, int32_t & frames) {
    const int32_t S = window_samples(model.hparams);
    const int32_t F = window_frames(model.hparams);
    const int32_t M = model.hparams.num_mel_bins;
    std::vector<float> padded;
    const bool short_form = n_samples <= S;
    if (short_form) {
        padded.assign(static_cast<size_t>(S), 0.0f);
        std::copy(samples, samples + n_samples, padded.begin());
        samples = padded.data();
        n_samples = S;
    }
    std::vector<float> mel;
    int32_t n_mels = 0;
    frames = 0;
    const murmex_status status =
        model.frontend->compute(samples, static_cast<size_t>(n_samples), mel, &n_mels, &frames,
                                session.n_threads, short_form ? F : 0);
    if (status != MURMEX_STATUS_OK) {
        log(MURMEX_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(status));
        return status;
    }
    if (n_mels != M) {
        log(MURMEX_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels, M);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (short_form && frames != F) {
        log(MURMEX_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", frames, F);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (frames < 1) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    session.mel.resize(mel.size());
    for (int32_t b = 0; b < n_mels; ++b) {
        for (int32_t f = 0; f < frames; ++f) {
            session.mel[static_cast<size_t>(f) * n_mels + b] = mel[static_cast<size_t>(b) * frames + f];
        }
    }
    return MURMEX_STATUS_OK;
}

std::vector<float> temperatures(const RunOptions & o) {
    std::vector<float> out{o.temperature};
    if (o.temperature_inc > 0.0f) {
        for (float t = o.temperature + o.temperature_inc; t <= 1.0001f; t += o.temperature_inc) {
            out.push_back(t);
        }
    }
    return out;
}

murmex_status ensure_caches(WhisperSession & session, const WhisperModel & model) {
    const HParams & hp = model.hparams;
    KvCache & kv = session.kv;
    const ggml_type type = choose_kv_type(model, session.kv_type);
    if (kv.ctx != nullptr && kv.batch == 1 && kv.n_ctx == hp.max_target_positions &&
        kv.n_cross == session.enc_len && kv.self_k->type == type) {
        kv.n_past = kv.n_past_copy = 0;
        kv.cross_valid = false;
        return MURMEX_STATUS_OK;
    }
    kv_cache_free(kv);
    if (!kv_cache_init(kv, model.primary_backend, hp.max_target_positions, session.enc_len, hp.dec_d_model,
                       hp.dec_n_layers, type)) {
        log(MURMEX_LOG_ERROR, "whisper run: KV cache init failed");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status run(murmex_session * base, const float * samples, int n_samples,
                  const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<WhisperSession *>(base);
    const auto & model = *static_cast<const WhisperModel *>(session.model);
    if (model.selection.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    session.mel_us = session.encode_us = session.decode_us = 0;
    const int64_t start = ggml_time_us();
    if (!model.frontend_ready || !model.frontend.has_value()) {
        log(MURMEX_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    int32_t frames = 0;
    murmex_status status = compute_features(session, model, samples, n_samples, frames);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    session.mel_us = ggml_time_us() - start;

    Setup setup;
    if ((status = choose_task_and_language(model, params, setup)) != MURMEX_STATUS_OK) {
        return status;
    }
    session.clear_results();
    // The options record, the prompt texts and the transcript prefix come with the run options.
    if (params.ext != nullptr || (params.prefix != nullptr && params.prefix[0] != '\0') ||
        (params.prompt != nullptr && params.prompt[0] != '\0') || params.n_vocabulary > 0) {
        log(MURMEX_LOG_ERROR, "whisper run: run options, prompts and prefixes are not implemented yet");
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    const RunOptions options;
    std::mt19937 generator(options.seed != 0 ? options.seed : std::random_device("/dev/urandom")());

    const HParams & hp = model.hparams;
    const int32_t F = window_frames(hp);
    const int32_t M = hp.num_mel_bins;
    TokenIds ids;
    ids.vocab = hp.vocab_size;
    ids.eot = model.vocab.eos_id >= 0 ? model.vocab.eos_id : 50257;
    ids.no_timestamps = hp.no_timestamps_token_id;
    ids.timestamp_begin = hp.no_timestamps_token_id + 1;
    const std::vector<float> temps = temperatures(options);
    const double max_ts = options.max_initial_timestamp;
    const int32_t max_initial_index = std::isfinite(max_ts) && max_ts >= 0.0
                                          ? static_cast<int32_t>(std::min<double>(
                                                std::floor(max_ts / seconds_per_timestamp), hp.vocab_size))
                                          : -1;

    std::vector<int32_t> run_tokens;
    std::vector<int32_t> run_text;
    run_tokens.reserve(256);
    run_text.reserve(256);
    int64_t decode_start = 0;
    int32_t window = 0;
    for (int32_t seek = 0; seek < frames; ++window) {
        if (abort_requested(session)) {
            finish_run(session, run_tokens, run_text, setup.want_ts, ids, decode_start);
            return MURMEX_STATUS_ABORTED;
        }
        const int32_t n = std::min(F, frames - seek);
        std::vector<float> window_mel(static_cast<size_t>(F) * M, 0.0f);
        std::copy_n(session.mel.begin() + static_cast<std::ptrdiff_t>(seek) * M, static_cast<size_t>(n) * M,
                    window_mel.begin());
        if ((status = run_encoder(session, window_mel, F)) != MURMEX_STATUS_OK) {
            return status;
        }
        if (window == 0) {
            session.encode_us = ggml_time_us() - start - session.mel_us;
            decode_start = ggml_time_us();
            if (setup.multilingual && setup.language_token < 0 && !model.language_token_ids.empty()) {
                if ((status = detect_language(session, setup.language_token)) != MURMEX_STATUS_OK) {
                    return status;
                }
                for (size_t i = 0; i < model.language_token_ids.size(); ++i) {
                    if (model.language_token_ids[i] == setup.language_token &&
                        i < model.language_names.size()) {
                        session.language = model.language_names[i];
                    }
                }
            }
            if (setup.multilingual && setup.language_token < 0) {
                log(MURMEX_LOG_ERROR, "whisper run: could not resolve a decoder language token");
                return MURMEX_STATUS_GGUF_LOAD_ERROR;
            }
        }
        std::vector<int32_t> prompt{hp.decoder_start_token_id};
        if (setup.multilingual) {
            prompt.push_back(setup.language_token);
            prompt.push_back(setup.task_token);
        }
        if (!setup.want_ts) {
            prompt.push_back(ids.no_timestamps);
        }
        if (static_cast<int64_t>(prompt.size()) >= hp.max_target_positions) {
            log(MURMEX_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                static_cast<int>(prompt.size()), static_cast<long long>(hp.max_target_positions));
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
        if ((status = ensure_caches(session, model)) != MURMEX_STATUS_OK ||
            (status = fill_cross_kv(session)) != MURMEX_STATUS_OK) {
            return status;
        }
        AttemptInput in;
        in.prompt = &prompt;
        in.start_index = 0;
        in.want_ts = setup.want_ts;
        in.ids = ids;
        in.max_initial_index = max_initial_index;
        AttemptResult attempt;
        bool skipped = false;
        for (size_t ti = 0; ti < temps.size(); ++ti) {
            in.temperature = temps[ti];
            in.first_attempt = ti == 0;
            status = decode_attempt(session, in, generator, attempt);
            if (status == MURMEX_STATUS_ABORTED) {
                finish_run(session, run_tokens, run_text, setup.want_ts, ids, decode_start);
                return status;
            }
            if (status != MURMEX_STATUS_OK) {
                return status;
            }
            std::vector<int32_t> measured = attempt.tokens;
            if (attempt.ended_by_eot) {
                measured.push_back(ids.eot);
            }
            const float ratio = compression_ratio(measured, hp.vocab_size);
            const double avg = attempt.picks > 0 ? attempt.logprob_sum / attempt.picks : -INFINITY;
            if (avg < options.logprob_thold && attempt.no_speech > options.no_speech_thold) {
                skipped = true;
                break;
            }
            if (avg >= options.logprob_thold && ratio <= options.compression_ratio_thold) {
                break;
            }
        }
        if (skipped) {
            attempt.tokens.clear();
            attempt.text_tokens.clear();
        }
        const WindowSplit split = build_segments(model.vocab, attempt.tokens, static_cast<int64_t>(seek) * 10,
                                                 n, setup.want_ts, ids);
        session.segments.insert(session.segments.end(), split.segments.begin(), split.segments.end());
        run_text.insert(run_text.end(), attempt.text_tokens.begin(), attempt.text_tokens.end());
        run_tokens.insert(run_tokens.end(), attempt.tokens.begin(), attempt.tokens.end());
        // A timestamp may bring the next window back into this one, never past its end.
        seek += !skipped && split.advance > 0 ? std::min(split.advance, n) : n;
    }
    finish_run(session, run_tokens, run_text, setup.want_ts, ids, decode_start);
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper
