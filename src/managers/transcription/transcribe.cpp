/*
 * Turns recorded samples into filtered text. Both public entries lead to transcribe_with, which
 * drops empty or speechless audio, waits for a load in progress, resolves the language, runs the
 * engine on the whole audio or on chunks, and merges the transcripts into one run record. A record
 * handed in ready skips the steps from the speech check to the merge and goes straight to the
 * filter. The run counter is read before the wait and travels with each engine run, so a cancel in
 * between can be told; only a background job may take a newer counter and repeat a piece.
 */
#include "managers/transcription/chunked_transcriber.h"
#include "managers/transcription/log.h"
#include "managers/transcription/transcription_manager.h"

namespace sonvera::transcription {
namespace {

using namespace worker_protocol;

audio_toolkit::TranscriptFilterSettings filter_settings(const settings::AppSettings & settings) {
    audio_toolkit::TranscriptFilterSettings out;
    out.custom_words = settings.custom_words;
    out.word_correction_threshold = settings.word_correction_threshold;
    out.filler_word_removal_enabled = settings.filler_word_removal_enabled;
    out.custom_filler_words = settings.custom_filler_words;
    out.chinese_script = static_cast<ChineseScript>(settings.chinese_script); // same values in the same order
    return out;
}

std::string evidence_text(const OutputLanguageEvidence & evidence) {
    using Kind = OutputLanguageEvidence::Kind;
    // Indexed by the kind's number, so the order must follow the enumeration and each kind needs
    // an entry.
    static constexpr const char * names[] = {"UserSelected", "ModelConstrained", "ModelDetected",
                                             "Detected",     "TextDetected",     "TranslatedToEnglish",
                                             "Unknown"};
    const char * name = names[static_cast<int>(evidence.kind)];
    // These two kinds are written without a code; the others look like UserSelected(zh).
    if (evidence.kind == Kind::translated_to_english || evidence.kind == Kind::unknown)
        return name;
    return fmt::format("{}({})", name, evidence.code);
}

// The audio is taken as 16000 samples a second, so 8000 samples are 0.5 s.
double transcribe_seconds_of(std::size_t samples) {
    return static_cast<double>(samples) / 16000.0;
}

} // namespace

// The views point at string literals, so a caller may keep them for as long as it likes.
std::string_view output_cut_text(worker_protocol::OutputCut cut) {
    switch (cut) {
    case worker_protocol::OutputCut::Repetition:
        return "the output began repeating itself; the text before the repetition is kept";
    case worker_protocol::OutputCut::Truncated:
        return "the output reached the model's length limit; the text up to the limit is kept";
    case worker_protocol::OutputCut::None:
        break;
    }
    return {};
}

// A cancellation gets a fixed text and the flag, so callers need not compare strings; other errors
// keep the engine's own description behind a prefix.
TranscriptionFailure transcription_failed(const EngineError & error) {
    if (error.cancelled())
        return {"transcription was cancelled", true};
    return {fmt::format("murmex-cpp transcription failed: {}", to_string(error)), false};
}

// Each engine run of this file passes through here, which keeps the idle time and the stored model
// id in step with the engine. A failure may mean that the model went away with the run, so it is
// checked against the engine; a cancel is an ordinary end and is not reported as a lost model.
std::expected<Transcript, EngineError> TranscriptionManager::run_engine(std::uint64_t run_counter,
                                                                        std::vector<float> samples,
                                                                        const RunOptions & options,
                                                                        const std::string & model_id) {
    last_activity_ms_ = parts_.now_ms();
    auto result = parts_.engine->run(std::move(samples), options, run_counter);
    if (!result && !result.error().cancelled())
        reconcile_lost_model(model_id, to_string(result.error()));
    return result;
}

// Combines two sources: the registry's record gives the languages and whether they can be
// detected, the loaded model tells whether it streams. If the registry does not know the id, the
// language facts keep their defaults.
LanguagePlan TranscriptionManager::language_plan(const std::string & model_id, const LoadedInfo & loaded,
                                                 const settings::AppSettings & settings) const {
    ModelLanguageFacts facts;
    if (auto record = parts_.models->get_model_info(model_id)) {
        facts.languages = record->supported_languages;
        facts.supports_language_detection = record->supports_language_detection;
    }
    facts.supports_streaming = loaded.capabilities.supports_streaming;
    return resolve_language_policy(settings.selected_language, settings.spoken_languages, facts,
                                   settings.language_detection == settings::LanguageDetectionMode::always,
                                   parts_.detector_languages);
}

std::expected<ModelWait, std::string> TranscriptionManager::wait_for_model(std::span<const float> samples) {
    {
        std::unique_lock lock(loading_mutex_);
        // Returns at once when no load is marked; otherwise end_load wakes it. The condition is
        // tested again after each wake-up, so a stray one does no harm. The lock is gone before
        // the engine is asked, so a new load can begin meanwhile.
        loading_changed_.wait(lock, [&] { return !is_loading_; });
    }
    auto loaded = loaded_model_info();
    if (!loaded)
        return std::unexpected(std::string("Model is not loaded for transcription."));
    auto settings = parts_.app->get_settings();
    // The stored id is empty if a load or an unload has just cleared it; the selected model then
    // stands in.
    std::string model_id = model_load_status().value_or(settings.selected_model);
    const auto plan = language_plan(model_id, *loaded, settings);
    PreparedRun run =
        detect_language(*loaded, settings, plan, samples, *parts_.identifier, parts_.vad_factory);
    // The plan and the detection above still read these values, so they are moved only here.
    return ModelWait{std::move(*loaded), std::move(settings), std::move(model_id), std::move(run)};
}

// Runs one piece and, for a background job, repeats it when a cancel meant for another
// transcription hit it. Without a retry record the first result is final.
std::expected<Transcript, EngineError> TranscriptionManager::run_piece(std::uint64_t & run_counter,
                                                                       std::vector<float> samples,
                                                                       const ModelWait & waited,
                                                                       const JobRetry * retry) {
    for (int attempt = 0;; ++attempt) {
        // With two retries allowed, attempts 0 and 1 may be followed by another and attempt 2 is
        // the last, so a piece runs three times at most.
        const bool may_retry = retry && attempt < cancelled_piece_retries;
        // The engine takes the samples over, so a copy is sent while another attempt is possible;
        // the last attempt gives the original away.
        std::vector<float> piece = may_retry ? std::vector<float>(samples) : std::move(samples);
        auto result = run_engine(run_counter, std::move(piece), waited.run.options, waited.model_id);
        // Repeating needs all of this at once: a cancelled run, an attempt left, and a job that
        // was not itself cancelled.
        if (result || !result.error().cancelled() || !may_retry || retry->job_cancelled())
            return result;
        // The counter is the caller's variable, so the chunks after this one start with the new
        // generation and are not cancelled for the same old reason.
        run_counter = parts_.engine->run_counter();
        log_to(chunked_target, spdlog::level::info,
               "Running a background piece again after another transcription's cancel ({} of {})",
               attempt + 1, cancelled_piece_retries);
    }
}

std::expected<TranscriptionResult, TranscriptionFailure>
TranscriptionManager::transcribe(std::chrono::steady_clock::time_point start, std::vector<float> samples,
                                 std::optional<RunRecord> ready) {
    // The null retry record makes a cancel final for a dictation.
    return transcribe_with(start, std::move(samples), nullptr, std::move(ready));
}

std::expected<TranscriptionResult, TranscriptionFailure>
TranscriptionManager::transcribe_job(std::vector<float> samples,
                                     const std::function<bool()> & job_cancelled) {
    // Holds a reference to the caller's function, which is enough because the whole job runs
    // inside this call.
    const JobRetry retry{job_cancelled};
    return transcribe_with(std::chrono::steady_clock::now(), std::move(samples), &retry, std::nullopt);
}

bool TranscriptionManager::heard_speech(std::span<const float> samples) const {
    const auto backend = parts_.app->get_settings().vad_backend;
    const auto speech = holds_speech(samples, parts_.vad_factory, backend);
    if (!speech) {
        log_to(manager_target, spdlog::level::warn, "Speech check skipped, the detector failed: {}",
               speech.error());
        // Letting the audio through costs one engine run at worst; returning false would lose
        // spoken words because of a failed detector.
        return true;
    }
    // Silence and noise go no further: a model fed them invents text (Whisper's "you", a loop).
    if (!*speech)
        log_to(manager_target, spdlog::level::info, "No speech in {:.2f}s of audio; no text",
               transcribe_seconds_of(samples.size()));
    return *speech;
}

// Binds the chosen backend so that the chunker can ask for a detector without arguments. The
// factory is copied into the closure, and an empty one becomes an error result, since calling an
// empty std::function would throw.
audio_toolkit::VadFactory TranscriptionManager::chunk_vad_factory(settings::VadBackend backend) const {
    return [factory = parts_.vad_factory, backend]() -> audio_toolkit::VadBackendResult {
        if (!factory)
            return std::unexpected(std::string("no voice activity detector available"));
        return factory(backend);
    };
}

// The same detection as in wait_for_model, but with the model facts, settings and plan stored in
// the pending run instead of current ones.
PreparedRun TranscriptionManager::prepare_pending_run(const PendingRun & pending,
                                                      std::span<const float> samples) {
    return detect_language(pending.loaded, pending.settings, pending.plan, samples, *parts_.identifier,
                           parts_.vad_factory);
}

std::expected<std::vector<Transcript>, EngineError>
TranscriptionManager::run_pieces(std::uint64_t run_counter, std::vector<float> samples,
                                 const ModelWait & waited, const JobRetry * retry) {
    // Chunking is for models that neither take long audio nor stream, and only if the setting
    // allows it; otherwise the engine gets the audio in one run.
    const bool chunked = !waited.loaded.supports_long_form &&
                         !waited.loaded.capabilities.supports_streaming && waited.settings.long_form_chunking;
    if (!chunked) {
        auto transcript = run_piece(run_counter, std::move(samples), waited, retry);
        if (!transcript)
            return std::unexpected(std::move(transcript.error()));
        return std::vector<Transcript>{std::move(*transcript)};
    }
    ChunkedTranscriber transcriber(
        waited.run, {},
        [&](std::vector<float> chunk, const RunOptions &) {
            // The options offered by the chunker are ignored, because run_piece takes them from
            // the same prepared run. Capturing the counter by reference carries a renewed one from
            // chunk to chunk.
            return run_piece(run_counter, std::move(chunk), waited, retry);
        },
        chunk_vad_factory(waited.settings.vad_backend));
    transcriber.feed(std::move(samples));
    // Finishing consumes the chunker, so it must come after the last feed. An error here fails the
    // whole transcription, and no partial list is returned.
    auto finished = std::move(transcriber).finish();
    if (!finished)
        return std::unexpected(std::move(finished.error()));
    return std::move(finished->transcripts);
}

std::expected<TranscriptionResult, TranscriptionFailure>
TranscriptionManager::transcribe_with(std::chrono::steady_clock::time_point start, std::vector<float> samples,
                                      const JobRetry * retry, std::optional<RunRecord> ready) {
    log_to(manager_target, spdlog::level::debug, "Audio vector length: {}", samples.size());
    // Checked before the ready record, so a record that comes with empty audio is dropped too.
    // Empty input is a success with empty text, not a failure.
    if (samples.empty()) {
        log_to(manager_target, spdlog::level::debug, "Empty audio vector");
        maybe_unload_after_transcription("empty audio");
        return TranscriptionResult{};
    }
    // Kept for the timing line, because the samples are moved away before it is written.
    const std::size_t sample_count = samples.size();
    if (!ready && !heard_speech(samples)) {
        maybe_unload_after_transcription("no speech");
        return TranscriptionResult{};
    }
    if (!ready) {
        // Read before waiting for the model: a cancel that arrives during the wait moves the
        // engine's generation on, and this run still carries the old one.
        const std::uint64_t run_counter = parts_.engine->run_counter();
        // Marks activity now so that the idle watcher does not count the time before this
        // recording against the model.
        last_activity_ms_ = parts_.now_ms();
        auto waited = wait_for_model(samples);
        if (!waited)
            return std::unexpected(TranscriptionFailure{waited.error()});
        auto pieces = run_pieces(run_counter, std::move(samples), *waited, retry);
        if (!pieces)
            return std::unexpected(transcription_failed(pieces.error()));
        ready = merge_transcripts(*pieces, waited->run);
    } else {
        samples = {};
    }
    RunRecord record = std::move(*ready);
    // Read again because a ready record brings no settings along; a change made during the run
    // therefore applies to the filter.
    const auto settings = parts_.app->get_settings();
    const FinalLanguage language = final_language(record);
    const OutputLanguageEvidence evidence = language_evidence(record, settings.selected_language);
    log_to(manager_target, spdlog::level::debug, "Output language evidence: {}", evidence_text(evidence));
    std::string text = audio_toolkit::post_filter_transcript(record.text, filter_settings(settings),
                                                             !record.run.options.vocabulary.empty(), evidence,
                                                             record.run.model_languages);
    // Counts from the caller's start point, so it includes the wait for the model; a start in the
    // future gives 0.
    const double elapsed =
        std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const double audio_seconds = transcribe_seconds_of(sample_count);
    // For example, 3 s of audio in 1.5 s is 2.00x; the factor is given as 0 when no time was
    // measured.
    log_to(manager_target, spdlog::level::info,
           "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time)", elapsed,
           audio_seconds, elapsed > 0 ? audio_seconds / elapsed : 0.0);
    if (record.cut != worker_protocol::OutputCut::None)
        log_to(manager_target, spdlog::level::warn, "Transcription cut short: {}",
               output_cut_text(record.cut));
    // The log tells only whether there is text, never the words themselves.
    if (text.empty())
        log_to(manager_target, spdlog::level::info, "Transcription result is empty");
    else
        log_to(manager_target, spdlog::level::info, "Transcription result: [REDACTED]");
    // Comes after the engine's work is done, since it may release the model.
    maybe_unload_after_transcription("transcription");
    return TranscriptionResult{std::move(text), language.language, language.source, record.cut};
}

} // namespace sonvera::transcription
