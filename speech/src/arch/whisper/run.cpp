/*
 * Transcribes one recording by moving a window over its log-mel frames. The run computes the
 * features once, settles task, language and previous-text context, then encodes each window,
 * builds its decoder prompt, readies the caches and decodes at rising fallback temperatures until
 * an attempt is good enough or the list ends. The tokens of that attempt become segments, feed the
 * history for later prompts and decide how far the window moves. Caches, encoder output and
 * results live in the session, so the encoder has to run before the cross cache is filled, and
 * that before decoding.
 */
#include "arch/whisper/decode.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/run_setup.h"
#include "arch/whisper/segments.h"

#include "core/backend_select.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace murmex::whisper {
namespace {

// Makes the session's cache fit a single decode of the current window. It has to follow the
// encoder, since the cross part is sized by session.enc_len, and it leaves cross_valid false on
// reuse so that fill_cross_kv works from the new encoder output.
murmex_status ensure_caches(WhisperSession & session, const WhisperModel & model) {
    const HParams & hp = model.hparams;
    KvCache & kv = session.kv;
    const ggml_type type = choose_kv_type(model, session.kv_type);
    // The batch test matters because run_batch leaves its own many-row cache in the same
    // session.kv. A changed encoder length or element type also forces a new allocation.
    if (kv.ctx != nullptr && kv.batch == 1 && kv.n_ctx == hp.max_target_positions &&
        kv.n_cross == session.enc_len && kv.self_k->type == type) {
        // The buffer is kept and only the fill positions go back to 0, so the old entries count as
        // unused and are overwritten by the next decode.
        kv.n_past = kv.n_past_copy = 0;
        kv.cross_valid = false;
        kv.cross_cpu_layout = !takes_gpu_roads(model.selection);
        return MURMEX_STATUS_OK;
    }
    kv_cache_free(kv);
    if (!kv_cache_init(kv, model.primary_backend, hp.max_target_positions, session.enc_len, hp.dec_d_model,
                       hp.dec_n_layers, type)) {
        log(MURMEX_LOG_ERROR, "whisper run: KV cache init failed");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // The CPU reads the cross keys head by head and the values by time; the GPU kernels want both by row.
    kv.cross_cpu_layout = !takes_gpu_roads(model.selection);
    return MURMEX_STATUS_OK;
}

// The previous-text part of a window's decoder prompt.
struct Conditioning {
    // A negative id means the model has no such token; append_context then adds nothing.
    int32_t start_of_previous = -1;
    int32_t prompt_condition = 0;
    int32_t limit = 0;
    // One entry per run of tokens from the windows decoded so far, oldest first. With
    // prompt_condition 0 the initial prompt is its first entry, so it ages out like ordinary text.
    std::vector<std::vector<int32_t>> history;

    // Puts earlier text in front of the window's own tokens. With conditioning on and history
    // present, the tail of the history is used; otherwise only the given window prompt is, and
    // that just in the first window or when prompt_condition is 1. In the remaining cases the
    // prompt stays as it was.
    void append_context(std::vector<int32_t> & prompt, bool condition, bool first_window,
                        const std::vector<int32_t> & window_prompt, const TokenIds & ids) const {
        if (condition && !history.empty() && start_of_previous >= 0) {
            prompt.push_back(start_of_previous);
            // Here the fixed prompt is not part of the history, so it is repeated in front of it
            // for each window and does not count against the limit applied below.
            if (prompt_condition == 1) {
                prompt.insert(prompt.end(), window_prompt.begin(), window_prompt.end());
            }
            std::vector<int32_t> joined;
            for (const std::vector<int32_t> & run : history) {
                // A run that ends by opening the next segment leaves that timestamp out.
                const bool open_end = run.size() > 2 && is_timestamp_token(run[run.size() - 2], ids);
                joined.insert(joined.end(), run.begin(), open_end ? run.end() - 1 : run.end());
            }
            // The newest tokens are kept: with a limit of 223 and 300 joined tokens, the first 77
            // are dropped. A negative limit is taken as 0 before the cast, which would otherwise
            // turn it into a huge size.
            const size_t keep = std::min(joined.size(), static_cast<size_t>(std::max(limit, 0)));
            prompt.insert(prompt.end(), joined.end() - static_cast<std::ptrdiff_t>(keep), joined.end());
        } else if (!window_prompt.empty() && start_of_previous >= 0 &&
                   (first_window || prompt_condition == 1)) {
            prompt.push_back(start_of_previous);
            prompt.insert(prompt.end(), window_prompt.begin(), window_prompt.end());
        }
    }
};

} // namespace

// Timestamp ids begin right after the no-timestamps id, so an id of 50363 there puts the first
// timestamp at 50364.
TokenIds token_ids_of(const WhisperModel & model) {
    TokenIds ids;
    ids.vocab = model.hparams.vocab_size;
    ids.eot = end_of_text_id(model);
    ids.no_timestamps = model.hparams.no_timestamps_token_id;
    ids.timestamp_begin = model.hparams.no_timestamps_token_id + 1;
    return ids;
}

// Ids and names are parallel tables; the loop stops at the shorter one, and an unknown token gives
// an empty name.
std::string language_name_of(const WhisperModel & model, int32_t token) {
    for (size_t i = 0; i < model.language_token_ids.size() && i < model.language_names.size(); ++i) {
        if (model.language_token_ids[i] == token) {
            return model.language_names[i];
        }
    }
    return {};
}

// Checks the request against what the model can do and fills the setup. When a multilingual model
// gets no language, language_token is left as it came in, and a negative value later makes the
// callers detect it from the audio.
murmex_status choose_task_and_language(const WhisperModel & model, const murmex_run_params & params,
                                       bool prefix_counts, RunSetup & s) {
    const HParams & hp = model.hparams;
    if (params.timestamps == 3) {
        return MURMEX_STATUS_UNSUPPORTED_TIMESTAMPS;
    }
    const bool has_prefix = prefix_counts && params.prefix != nullptr && params.prefix[0] != '\0';
    // A value of 2 asks for timestamps outright, while 1 yields to a prefix text when the caller
    // lets the prefix count. The batch run passes false for prefix_counts, so there 1 means
    // timestamps as well.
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
            // The names table may be longer than the id table, so a name found past the last id is
            // refused as well, not used to index beyond the end.
            if (it == names.end() ||
                static_cast<size_t>(it - names.begin()) >= model.language_token_ids.size()) {
                log(MURMEX_LOG_ERROR,
                    "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                    params.language);
                return MURMEX_STATUS_INVALID_ARGUMENT;
            }
            // Only multilingual models get a language token. For the others "en" is accepted and
            // changes nothing, since their prompt has no language or task token.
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

// Gives the features of the whole recording laid out frame after frame. Audio of at most one
// window is filled with silence up to exactly S samples and must yield exactly F frames, on which
// the batch run relies; longer audio keeps its own frame count.
murmex_status compute_log_mel(const WhisperModel & model, const float * samples, int n_samples, int n_threads,
                              std::vector<float> & out, int32_t & frames) {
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
    const murmex_status status = model.frontend->compute(samples, static_cast<size_t>(n_samples), mel,
                                                         &n_mels, &frames, n_threads, short_form ? F : 0);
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
    // The frontend returns one row per mel bin, while the window loop slices by frame, so the
    // matrix is transposed. With 80 bins and 3000 frames, bin 1 of frame 2 moves from index 3002
    // to index 161.
    out.resize(mel.size());
    for (int32_t b = 0; b < n_mels; ++b) {
        for (int32_t f = 0; f < frames; ++f) {
            out[static_cast<size_t>(f) * n_mels + b] = mel[static_cast<size_t>(b) * frames + f];
        }
    }
    return MURMEX_STATUS_OK;
}

// Runs the whole transcription for one recording. An abort noticed inside the window loop still
// closes the results gathered so far through finish, while other errors there return at once
// without it.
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
    session.perf = PerfCounters{};
    session.mel_us = session.encode_us = session.decode_us = 0;
    const int64_t start = ggml_time_us();
    if (!model.frontend_ready || !model.frontend.has_value()) {
        log(MURMEX_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    int32_t frames = 0;
    murmex_status status = compute_log_mel(model, samples, n_samples, session.n_threads, session.mel, frames);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    session.mel_us = ggml_time_us() - start;

    RunSetup setup;
    if ((status = choose_task_and_language(model, params, true, setup)) != MURMEX_STATUS_OK) {
        return status;
    }
    // Results are cleared only after the features and the task and language checks have succeeded,
    // so a failure up to here leaves the session's earlier results in place.
    session.clear_results();
    session.chunk_traces.clear();

    murmex_whisper_run_ext ext;
    if ((status = read_run_ext(params, ext)) != MURMEX_STATUS_OK) {
        return status;
    }
    // One generator serves all windows and attempts of the run, so sampled tokens depend on the
    // draws made before them. The same seed over the same steps repeats them; seed 0 selects the
    // default.
    std::mt19937 generator(ext.seed != 0 ? ext.seed : default_seed);
    if (ext.prompt_condition == 1 && ext.condition_on_prev_tokens == 0) {
        log(MURMEX_LOG_ERROR,
            "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const HParams & hp = model.hparams;
    const int32_t C = hp.max_target_positions;
    Conditioning cond;
    cond.start_of_previous = start_of_previous_id(model);
    cond.prompt_condition = ext.prompt_condition;
    // A model without the start-of-previous token is refused only when the caller asks for
    // something that needs it; a plain run goes on.
    const bool wants_previous = (ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0) ||
                                (ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0') ||
                                ext.condition_on_prev_tokens != 0;
    if (cond.start_of_previous < 0 && wants_previous) {
        log(MURMEX_LOG_ERROR, "whisper run: model has no <|startofprev|> token; initial_prompt / "
                              "condition_on_prev_tokens unavailable");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // By default the context may take just under half of the decoder's positions, leaving the rest
    // for new tokens: 448 positions give 223.
    cond.limit = ext.max_prev_context_tokens >= 1 ? ext.max_prev_context_tokens : C / 2 - 1;
    ContextPrompt context;
    context.model = &model;
    context.params = &params;
    context.start_of_previous = cond.start_of_previous;
    context.eot = end_of_text_id(model);
    if ((status = initial_tokens(model, ext, cond.start_of_previous, context.initial)) != MURMEX_STATUS_OK) {
        return status;
    }
    std::vector<int32_t> prefix;
    if ((status = tokenize_prefix(model, params.prefix, prefix)) != MURMEX_STATUS_OK) {
        return status;
    }
    std::vector<int32_t> window_prompt;
    if ((status = context.build(cond.limit, window_prompt)) != MURMEX_STATUS_OK) {
        return status;
    }
    // The prefix is fed in the first window only, so that window's context is built with a limit
    // smaller by the prefix length. Later windows use window_prompt with the full limit.
    std::vector<int32_t> first_prompt = window_prompt;
    if (!prefix.empty() && (status = context.build(cond.limit - static_cast<int>(prefix.size()),
                                                   first_prompt)) != MURMEX_STATUS_OK) {
        return status;
    }
    // Seeding the history lets the prompt be trimmed together with decoded text. With
    // prompt_condition 1 it is left out, because append_context inserts it separately and would
    // otherwise repeat it.
    if (ext.prompt_condition == 0 && !first_prompt.empty()) {
        cond.history.push_back(first_prompt);
    }
    bool condition = ext.condition_on_prev_tokens != 0;

    const int32_t F = window_frames(hp);
    const int32_t M = hp.num_mel_bins;
    const TokenIds ids = token_ids_of(model);
    const std::vector<float> temps = temperature_list(ext);
    const int32_t max_initial = max_initial_index(ext, hp.vocab_size);

    std::vector<int32_t> run_tokens;
    std::vector<int32_t> run_text;
    run_tokens.reserve(256);
    run_text.reserve(256);
    int64_t decode_start = 0;
    const auto finish = [&] { finish_run(session, run_tokens, run_text, setup.want_ts, ids, decode_start); };
    // seek counts mel frames. At least one frame remains whenever the body runs, so n is 1 or
    // more, and each pass moves seek forward by 1 to n frames.
    for (int32_t seek = 0, window = 0; seek < frames; ++window) {
        if (abort_requested(session)) {
            finish();
            return MURMEX_STATUS_ABORTED;
        }
        ++session.perf.windows;
        const int32_t n = std::min(F, frames - seek);
        // The encoder gets F frames each time, so a shorter last window is filled up with zeros:
        // 4200 frames with F 3000 and a full first step leave 1200 real frames and 1800 zero ones.
        std::vector<float> window_mel(static_cast<size_t>(F) * M, 0.0f);
        std::copy_n(session.mel.begin() + static_cast<std::ptrdiff_t>(seek) * M, static_cast<size_t>(n) * M,
                    window_mel.begin());
        if ((status = run_encoder(session, window_mel, F, window == 0)) != MURMEX_STATUS_OK) {
            return status;
        }
        // The encode time is all that passed since the start less the mel time, so it also holds
        // the setup in between. The decode clock starts here, which puts the encoding of later
        // windows after its start.
        if (window == 0) {
            session.encode_us = ggml_time_us() - start - session.mel_us;
            decode_start = ggml_time_us();
            // The encoder output is copied to the host only when the language has to be detected.
            // The result stays in setup, so later windows reuse the language of the first.
            if (setup.multilingual && setup.language_token < 0 && !model.language_token_ids.empty()) {
                read_encoder_output(session, session.enc_host);
                if ((status = detect_language(session, session.enc_host, session.enc_len,
                                              setup.language_token)) != MURMEX_STATUS_OK) {
                    return status;
                }
                session.language = language_name_of(model, setup.language_token);
            }
            if (setup.multilingual && setup.language_token < 0) {
                log(MURMEX_LOG_ERROR, "whisper run: could not resolve a decoder language token");
                return MURMEX_STATUS_GGUF_LOAD_ERROR;
            }
        }
        std::vector<int32_t> prompt;
        cond.append_context(prompt, condition, window == 0, window == 0 ? first_prompt : window_prompt, ids);
        // The index of the decoder start token, which is the number of context tokens before it: 0
        // without context, 6 when five earlier tokens follow the start-of-previous token.
        const auto start_index = static_cast<int32_t>(prompt.size());
        prompt.push_back(hp.decoder_start_token_id);
        if (setup.multilingual) {
            prompt.push_back(setup.language_token);
            prompt.push_back(setup.task_token);
        }
        if (!setup.want_ts) {
            prompt.push_back(ids.no_timestamps);
        }
        if (window == 0) {
            prompt.insert(prompt.end(), prefix.begin(), prefix.end());
        }
        // Equality is refused too, since a prompt that fills all C positions would leave none for
        // a generated token.
        if (static_cast<int64_t>(prompt.size()) >= C) {
            log(MURMEX_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                static_cast<int>(prompt.size()), static_cast<long long>(C));
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
        // The order matters: the first call sizes the cache and marks its cross part stale, the
        // second fills it from this window's encoder output. This is done once per window, ahead
        // of the temperature loop, so the retries share the cross keys and values.
        if ((status = ensure_caches(session, model)) != MURMEX_STATUS_OK ||
            (status = fill_cross_kv(session)) != MURMEX_STATUS_OK) {
            return status;
        }
        AttemptInput in;
        in.prompt = &prompt;
        in.start_index = start_index;
        in.want_ts = setup.want_ts;
        in.ids = ids;
        in.max_initial_index = max_initial;
        in.first_window = window == 0;
        AttemptResult attempt;
        murmex_whisper_chunk_trace trace;
        murmex_whisper_chunk_trace_init(&trace);
        // Each retry starts again from the same prompt. The trace fields and the attempt are
        // overwritten, so after the loop they describe the attempt that stands; if none meets the
        // thresholds, that is the one at the last temperature.
        for (size_t ti = 0; ti < temps.size(); ++ti) {
            in.temperature = temps[ti];
            in.first_attempt = ti == 0;
            status = decode_attempt(session, in, generator, attempt);
            if (status == MURMEX_STATUS_ABORTED) {
                finish();
                return status;
            }
            if (status != MURMEX_STATUS_OK) {
                return status;
            }
            // The end token is kept apart from the attempt's tokens and is added to a copy, so it
            // counts in the compression ratio but does not reach the segments.
            std::vector<int32_t> measured = attempt.tokens;
            if (attempt.ended_by_eot) {
                measured.push_back(ids.eot);
            }
            trace.temperature = temps[ti];
            trace.temperature_index = static_cast<int32_t>(ti);
            trace.compression_ratio = compression_ratio(measured, hp.vocab_size);
            // With no picks the average is minus infinity, which fails a finite log-probability
            // threshold instead of dividing by zero.
            const double avg = attempt.picks > 0 ? attempt.logprob_sum / attempt.picks : -INFINITY;
            trace.avg_logprob = static_cast<float>(avg);
            trace.no_speech_prob = attempt.no_speech;
            // Low confidence together with a high no-speech probability marks the window as
            // silence, and no further temperature is tried. A confident decode is not skipped
            // however high the no-speech value.
            if (avg < ext.logprob_thold && attempt.no_speech > ext.no_speech_thold) {
                trace.skipped = 1;
                break;
            }
            // Both tests must hold. A high compression ratio points to repeated text, so even a
            // confident attempt is then retried at the next temperature.
            if (avg >= ext.logprob_thold && trace.compression_ratio <= ext.compression_ratio_thold) {
                break;
            }
        }
        const bool skipped = trace.skipped != 0;
        if (skipped) {
            attempt.tokens.clear();
            attempt.text_tokens.clear();
        }
        // Frames become times at ten per frame: seek 3000 with n 1200 gives 30000 to 42000.
        trace.start = static_cast<int64_t>(seek) * 10;
        trace.end = (static_cast<int64_t>(seek) + n) * 10;
        session.chunk_traces.push_back(trace);
        // Text decoded at a high temperature is less reliable, so the next window does not see the
        // history after it: 0.4 keeps conditioning on, 0.6 turns it off. The history itself stays
        // and is used again once a later window is accepted below 0.5.
        condition = ext.condition_on_prev_tokens != 0 && trace.temperature < 0.5f;
        // The split gives segments, token runs for the history and a frame advance. An advance of
        // 2200 in a full window of 3000 starts the next window at seek + 2200; an advance of 0, or
        // a skipped window, moves past all n frames.
        WindowSplit split = build_segments(model.vocab, attempt.tokens, static_cast<int64_t>(seek) * 10, n,
                                           setup.want_ts, ids);
        session.segments.insert(session.segments.end(), split.segments.begin(), split.segments.end());
        if (!skipped) {
            for (std::vector<int32_t> & r : split.runs) {
                cond.history.push_back(std::move(r));
            }
        }
        run_text.insert(run_text.end(), attempt.text_tokens.begin(), attempt.text_tokens.end());
        run_tokens.insert(run_tokens.end(), attempt.tokens.begin(), attempt.tokens.end());
        // A timestamp may bring the next window back into this one, never past its end.
        const int32_t advance = !skipped && split.advance > 0 ? std::min(split.advance, n) : n;
        seek += advance;
    }
    // A decode that reached the step or context limit ends there: its tokens stand like any other
    // attempt's, so a window the model loops in is not an error of the whole run.
    finish();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper
