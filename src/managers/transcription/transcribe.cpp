#include "audio_toolkit/chunking/long_form_chunker.h"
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
    static constexpr const char * names[] = {"UserSelected", "ModelConstrained", "ModelDetected",
                                             "Detected",     "TextDetected",     "TranslatedToEnglish",
                                             "Unknown"};
    const char * name = names[static_cast<int>(evidence.kind)];
    if (evidence.kind == Kind::translated_to_english || evidence.kind == Kind::unknown)
        return name;
    return fmt::format("{}({})", name, evidence.code);
}

double seconds_of(std::size_t samples) {
    return static_cast<double>(samples) / 16000.0;
}

} // namespace

TranscriptionFailure transcription_failed(const EngineError & error) {
    if (error.cancelled())
        return {"transcription was cancelled", true};
    return {fmt::format("murmex-cpp transcription failed: {}", to_string(error)), false};
}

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

std::expected<ModelWait, std::string> TranscriptionManager::wait_for_model(std::span<const float> samples) {
    {
        std::unique_lock lock(loading_mutex_);
        loading_changed_.wait(lock, [&] { return !is_loading_; });
    }
    auto loaded = loaded_model_info();
    if (!loaded)
        return std::unexpected(std::string("Model is not loaded for transcription."));
    auto settings = parts_.app->get_settings();
    std::string model_id = model_load_status().value_or(settings.selected_model);
    ModelLanguageFacts facts;
    if (auto record = parts_.models->get_model_info(model_id)) {
        facts.languages = record->supported_languages;
        facts.supports_language_detection = record->supports_language_detection;
    }
    facts.supports_streaming = loaded->capabilities.supports_streaming;
    const auto plan = resolve_language_policy(
        settings.selected_language, settings.spoken_languages, facts,
        settings.language_detection == settings::LanguageDetectionMode::always, parts_.detector_languages);
    PreparedRun run = detect_language(*loaded, settings, plan, samples, *parts_.identifier);
    return ModelWait{std::move(*loaded), std::move(settings), std::move(model_id), std::move(run)};
}

std::expected<Transcript, EngineError> TranscriptionManager::run_piece(std::uint64_t & run_counter,
                                                                       std::vector<float> samples,
                                                                       const ModelWait & waited,
                                                                       const JobRetry * retry) {
    for (int attempt = 0;; ++attempt) {
        const bool may_retry = retry && attempt < cancelled_piece_retries;
        std::vector<float> piece = may_retry ? std::vector<float>(samples) : std::move(samples);
        auto result = run_engine(run_counter, std::move(piece), waited.run.options, waited.model_id);
        if (result || !result.error().cancelled() || !may_retry || retry->job_cancelled())
            return result;
        run_counter = parts_.engine->run_counter();
        log_to(chunked_target, spdlog::level::info,
               "Running a background piece again after another transcription's cancel ({} of {})",
               attempt + 1, cancelled_piece_retries);
    }
}

std::expected<TranscriptionResult, TranscriptionFailure>
TranscriptionManager::transcribe(std::chrono::steady_clock::time_point start, std::vector<float> samples) {
    return transcribe_with(start, std::move(samples), nullptr);
}

std::expected<TranscriptionResult, TranscriptionFailure>
TranscriptionManager::transcribe_job(std::vector<float> samples,
                                     const std::function<bool()> & job_cancelled) {
    const JobRetry retry{job_cancelled};
    return transcribe_with(std::chrono::steady_clock::now(), std::move(samples), &retry);
}

std::expected<TranscriptionResult, TranscriptionFailure>
TranscriptionManager::transcribe_with(std::chrono::steady_clock::time_point start, std::vector<float> samples,
                                      const JobRetry * retry) {
    log_to(manager_target, spdlog::level::debug, "Audio vector length: {}", samples.size());
    if (samples.empty()) {
        log_to(manager_target, spdlog::level::debug, "Empty audio vector");
        maybe_unload_after_transcription("empty audio");
        return TranscriptionResult{};
    }
    const std::size_t sample_count = samples.size();
    std::uint64_t run_counter = parts_.engine->run_counter();
    last_activity_ms_ = parts_.now_ms();
    auto waited = wait_for_model(samples);
    if (!waited)
        return std::unexpected(TranscriptionFailure{waited.error()});
    const bool chunked = !waited->loaded.supports_long_form &&
                         !waited->loaded.capabilities.supports_streaming &&
                         waited->settings.long_form_chunking;
    std::vector<Transcript> pieces;
    if (!chunked) {
        auto transcript = run_piece(run_counter, std::move(samples), *waited, retry);
        if (!transcript)
            return std::unexpected(transcription_failed(transcript.error()));
        pieces.push_back(std::move(*transcript));
    } else {
        auto factory = parts_.vad_factory;
        const auto backend = waited->settings.vad_backend;
        audio_toolkit::LongFormChunker chunker([factory, backend]() -> audio_toolkit::VadBackendResult {
            if (!factory)
                return std::unexpected(std::string("no voice activity detector available"));
            return factory(backend);
        });
        std::optional<EngineError> error;
        const auto run_chunks = [&](std::vector<audio_toolkit::AudioChunk> chunks) {
            for (auto & chunk : chunks) {
                if (error)
                    return;
                const double chunk_seconds = seconds_of(chunk.size());
                const auto chunk_start = std::chrono::steady_clock::now();
                auto transcript = run_piece(run_counter, std::move(chunk), *waited, retry);
                if (!transcript) {
                    error = transcript.error();
                    log_to(chunked_target, spdlog::level::info, "Chunk decoding stopped: {}",
                           to_string(*error));
                    return;
                }
                pieces.push_back(std::move(*transcript));
                const double elapsed = std::max(
                    1e-6,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - chunk_start).count());
                log_to(chunked_target, spdlog::level::info,
                       "Decoded long-form chunk {} ({:.1f}s of audio) in {:.2f}s ({:.0f}x real time)",
                       pieces.size(), chunk_seconds, elapsed, chunk_seconds / elapsed);
            }
        };
        run_chunks(chunker.push(std::move(samples)));
        if (!error)
            run_chunks(std::move(chunker).finish());
        if (error)
            return std::unexpected(transcription_failed(*error));
        if (pieces.size() > 1)
            log_to(chunked_target, spdlog::level::info, "Decoded {:.1f}s of audio in {} chunks",
                   seconds_of(sample_count), pieces.size());
    }
    RunRecord record = merge_transcripts(pieces, waited->run);
    const auto settings = parts_.app->get_settings();
    const FinalLanguage language = final_language(record);
    const OutputLanguageEvidence evidence = language_evidence(record, settings.selected_language);
    log_to(manager_target, spdlog::level::debug, "Output language evidence: {}", evidence_text(evidence));
    std::string text = audio_toolkit::post_filter_transcript(record.text, filter_settings(settings),
                                                             !record.run.options.vocabulary.empty(), evidence,
                                                             record.run.model_languages);
    const double elapsed =
        std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const double audio_seconds = seconds_of(sample_count);
    log_to(manager_target, spdlog::level::info,
           "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time)", elapsed,
           audio_seconds, elapsed > 0 ? audio_seconds / elapsed : 0.0);
    if (text.empty())
        log_to(manager_target, spdlog::level::info, "Transcription result is empty");
    else
        log_to(manager_target, spdlog::level::info, "Transcription result: [REDACTED]");
    maybe_unload_after_transcription("transcription");
    return TranscriptionResult{std::move(text), language.language, language.source};
}

} // namespace sonvera::transcription
