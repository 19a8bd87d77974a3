/*
 * Carries out a one-shot transcription. `to_native` turns the options into a native record
 * together with the texts it points to, `run` passes that record and the samples to the library
 * under the model's lock, and `collect_transcript` copies the result out of the session. Bad
 * options or lengths are refused before the lock is taken. Results stay in the session after the
 * call, which is why a run that stopped early can still hand back a partial transcript with its
 * error.
 */
#include "speech_binding/run.h"

#include "speech_binding/logging.h"

#include <fmt/format.h>

#include <climits>

namespace sonvera::murmex_cpp {
namespace {

using worker_protocol::Transcript;

} // namespace

// The comparison is made on `size_t`, before the cast could lose bits: 2147483647 passes,
// 2147483648 is refused.
std::expected<int, BindingError> checked_length(std::size_t count) {
    if (count > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(
            BindingError::of(ErrorKind::InvalidArgument, fmt::format("length {} exceeds i32::MAX", count)));
    return static_cast<int>(count);
}

// Works in two phases: first every text is converted into storage inside `native`, then the
// record's pointers are set to that storage. The object lives on the heap, so returning the
// `unique_ptr` does not move it and the pointers stay good. The first text that cannot be
// converted ends the call with its error.
std::expected<std::unique_ptr<NativeRunParams>, BindingError>
to_native(const worker_protocol::RunOptions & options) {
    auto native = std::make_unique<NativeRunParams>();
    murmex_run_params & p = native->params;
    murmex_run_params_init(&p);
    // The enums are passed on by number, so their enumerators must keep the values the library
    // expects.
    p.task = static_cast<int32_t>(options.task);
    p.timestamps = static_cast<int32_t>(options.timestamps);
    p.pnc = static_cast<int32_t>(options.pnc);
    p.itn = static_cast<int32_t>(options.itn);
    p.diarize = static_cast<int32_t>(options.diarize);
    p.keep_special_tags = options.keep_special_tags ? 1 : 0;
    p.spec_k_drafts = options.spec_k_drafts;

    // `out` is written only on success; a failed conversion hands its error to the caller.
    const auto convert = [](const std::optional<std::string> & text,
                            OptionalCText & out) -> std::expected<void, BindingError> {
        auto c = to_c_text(text);
        if (!c)
            return std::unexpected(std::move(c.error()));
        out = std::move(*c);
        return {};
    };
    if (auto r = convert(options.language, native->language); !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = convert(options.target_language, native->target_language); !r)
        return std::unexpected(std::move(r.error()));
    if (options.family) {
        const worker_protocol::WhisperRunOptions & w = options.family->whisper;
        if (auto r = convert(w.initial_prompt, native->whisper_initial_prompt); !r)
            return std::unexpected(std::move(r.error()));
        murmex_whisper_run_ext & ext = native->whisper;
        // Init comes first, so an option the application left unset keeps the value the library
        // put there.
        murmex_whisper_run_ext_init(&ext);
        ext.initial_prompt = native->whisper_initial_prompt.get();
        // Three cases: unset leaves the library's value, true writes 1, false writes 0.
        if (w.condition_on_prev_tokens)
            ext.condition_on_prev_tokens = *w.condition_on_prev_tokens ? 1 : 0;
        // Tests whether a value is present, not whether it is nonzero, so an explicit temperature
        // of 0 is still copied.
        const auto set = [](const auto & value, auto & field) {
            if (value)
                field = *value;
        };
        set(w.temperature, ext.temperature);
        set(w.temperature_inc, ext.temperature_inc);
        set(w.compression_ratio_thold, ext.compression_ratio_thold);
        set(w.logprob_thold, ext.logprob_thold);
        set(w.no_speech_thold, ext.no_speech_thold);
        set(w.max_initial_timestamp, ext.max_initial_timestamp);
        set(w.max_prev_context_tokens, ext.max_prev_context_tokens);
        set(w.seed, ext.seed);
    }
    native->vocabulary.reserve(options.vocabulary.size());
    for (const std::string & entry : options.vocabulary) {
        auto c = to_c_text(std::string_view(entry));
        if (!c)
            return std::unexpected(std::move(c.error()));
        native->vocabulary.push_back(std::move(*c));
    }
    if (auto r = convert(options.prompt, native->prompt); !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = convert(options.prefix, native->prefix); !r)
        return std::unexpected(std::move(r.error()));

    // The entry count goes to the library as an `int`, so it passes the same limit as the sample
    // count.
    auto count = checked_length(native->vocabulary.size());
    if (!count)
        return std::unexpected(std::move(count.error()));
    // Pointers are taken only once the list is complete. A short string may keep its characters
    // inside the string object, so an entry that moved afterwards would leave its pointer
    // dangling.
    for (const std::string & entry : native->vocabulary)
        native->vocabulary_pointers.push_back(entry.c_str());
    // An empty vocabulary is passed as null with a count of 0; two entries give an array of two
    // pointers and a count of 2.
    p.vocabulary = native->vocabulary_pointers.empty() ? nullptr : native->vocabulary_pointers.data();
    p.n_vocabulary = *count;
    p.language = native->language.get();
    p.target_language = native->target_language.get();
    p.prompt = native->prompt.get();
    p.prefix = native->prefix.get();
    // Points into `native` itself, and only when family options were given; otherwise the
    // extension set up above is absent from the call.
    p.ext = options.family ? &native->whisper : nullptr;
    return native;
}

// `native` must stay alive until `murmex_run` returns, because the parameters point into it. The
// transcript is read from the session after the lock is released, so two threads must not run the
// same session at once.
std::expected<Transcript, BindingError>
run(const Session & session, const worker_protocol::RunOptions & options, std::span<const float> samples) {
    auto native = to_native(options);
    if (!native)
        return std::unexpected(std::move(native.error()));
    auto count = checked_length(samples.size());
    if (!count)
        return std::unexpected(std::move(count.error()));
    murmex_status status;
    // Declared outside the locked block because its text is still needed when the status is turned
    // into an error below.
    NativeErrorCapture cause;
    {
        // The stream flag is read under the same lock that covers the run, so it cannot change
        // between the test and the end of the run. A model held by a stream gives `Busy` at once
        // instead of waiting for the stream to end.
        ModelCore & model = *session.model();
        std::lock_guard lock(model.lock);
        if (model.stream_active)
            return std::unexpected(BindingError::of(
                ErrorKind::Busy, "a stream is active on this model; finish or drop it before run()"));
        status = murmex_run(session.handle(), samples.data(), *count, &(*native)->params);
    }
    // These three statuses mean the run stopped early but may have left text. They are still
    // reported as errors, with what the session holds attached as `partial`. Other failures carry
    // no transcript.
    if (status == MURMEX_STATUS_ABORTED || status == MURMEX_STATUS_OUTPUT_TRUNCATED ||
        status == MURMEX_STATUS_OUTPUT_REPETITION) {
        BindingError error = BindingError::from_status(status, "run", cause.first_error());
        error.partial = std::make_shared<const Transcript>(collect_transcript(session.handle()));
        return std::unexpected(std::move(error));
    }
    if (status != MURMEX_STATUS_OK)
        return std::unexpected(BindingError::from_status(status, "run", cause.first_error()));
    return collect_transcript(session.handle());
}

// Each item is pushed whatever its getter did, so position i in a list is the library's index i.
// That keeps copied references between the lists, such as `first_word` and `seg_index`, usable
// without translation.
Transcript collect_transcript(const murmex_session * session) {
    Transcript t;
    const int n_segments = murmex_n_segments(session);
    const int n_words = murmex_n_words(session);
    const int n_tokens = murmex_n_tokens(session);
    const int n_speaker_segments = murmex_n_speaker_segments(session);

    t.text = from_c_text(murmex_full_text(session));
    t.raw_text = from_c_text(murmex_raw_text(session));
    t.language = optional_from_c_text(murmex_detected_language(session));
    t.timestamp_kind = timestamp_kind_from_native(murmex_returned_timestamp_kind(session));

    for (int i = 0; i < n_speaker_segments; ++i) {
        // A fresh record is initialised for each item, so nothing carries over from the one
        // before.
        murmex_speaker_segment s;
        murmex_speaker_segment_init(&s);
        murmex_get_speaker_segment(session, i, &s);
        t.speaker_segments.push_back({s.t0_ms, s.t1_ms, s.speaker_id, s.p});
    }
    for (int i = 0; i < n_words; ++i) {
        murmex_word w;
        murmex_word_init(&w);
        murmex_get_word(session, i, &w);
        t.words.push_back({w.t0_ms, w.t1_ms, w.seg_index, w.first_token, w.n_tokens, from_c_text(w.text)});
    }
    for (int i = 0; i < n_segments; ++i) {
        murmex_segment s;
        murmex_segment_init(&s);
        murmex_get_segment(session, i, &s);
        // The braces fill the protocol record by position, here with `speaker_id` after the text.
        // Reordering fields of the same type in that record would swap values without a compile
        // error.
        t.segments.push_back({s.t0_ms, s.t1_ms, s.first_word, s.n_words, s.first_token, s.n_tokens,
                              from_c_text(s.text), s.speaker_id});
    }
    for (int i = 0; i < n_tokens; ++i) {
        murmex_token k;
        murmex_token_init(&k);
        murmex_get_token(session, i, &k);
        t.tokens.push_back({k.id, k.p, k.t0_ms, k.t1_ms, k.seg_index, k.word_index, from_c_text(k.text)});
    }
    murmex_timings timings;
    murmex_timings_init(&timings);
    murmex_get_timings(session, &timings);
    t.timings = {timings.load_ms, timings.mel_ms, timings.encode_ms, timings.decode_ms};
    return t;
}

} // namespace sonvera::murmex_cpp
