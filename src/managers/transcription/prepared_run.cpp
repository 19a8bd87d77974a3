/*
 * Turns a language plan into the options for a run, listening to the recording first when the plan
 * asks for detection. Detection gates the samples through a voice-activity detector, hands the
 * collected speech to the identifier and maps the winning label back to a preferred language.
 * Failures along the way end in a fallback candidate rather than an error. The candidate is then
 * checked against the loaded model's languages, and that outcome decides translation and the
 * options sent to the engine. The speech gate also serves the plain question of whether a
 * recording holds speech.
 */
#include "managers/transcription/prepared_run.h"

#include "audio_toolkit/vad/debounced_vad.h"
#include "managers/transcription/log.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

namespace sonvera::transcription {
namespace {

using namespace worker_protocol;

struct Candidate {
    std::optional<std::string> language;
    LanguageSource source;
};

// Half a second at 16,000 samples per second.
constexpr std::size_t minimum_speech_samples = 8000;

std::size_t window_samples(const settings::AppSettings & settings) {
    // Settings outside 2 to 30 seconds are pulled in: 1 gives 32,000 samples and 60 gives 480,000.
    return std::clamp<std::uint32_t>(settings.language_detection_window_secs, 2, 30) * 16000u;
}

Candidate detect(const plan::Detect & plan, const settings::AppSettings & settings,
                 std::span<const float> samples, LanguageIdentifier & identifier,
                 const SpeechVadFactory & vad_factory) {
    // The fallback and its reason are settled before anything can fail, so each early return below
    // gives the same answer and logs the same explanation. Without a language it leaves the choice
    // to the model.
    Candidate fallback{std::nullopt, LanguageSource::fallback};
    std::string reason = "using the model's own detection";
    if (!plan.fall_back_to_model && !plan.preferred.empty()) {
        fallback.language = plan.preferred.front();
        reason = fmt::format("transcribing as {}, the first preferred language", plan.preferred.front());
    }
    if (!identifier.available()) {
        log_to(detection_target, spdlog::level::info, "Language detection: the detector isn't downloaded; {}",
               reason);
        return fallback;
    }
    const std::vector<float> speech =
        speech_sample(samples, window_samples(settings), vad_factory, settings.vad_backend);
    // A failed voice-activity detector also ends here, because its sample comes back empty.
    if (speech.size() < minimum_speech_samples) {
        log_to(detection_target, spdlog::level::info,
               "Language detection: skipped, {:.2f} s of speech is under the 0.5 s minimum; {}",
               static_cast<double>(speech.size()) / 16000.0, reason);
        return fallback;
    }
    auto found = identifier.identify(speech, plan.detector_labels);
    if (!found) {
        log_to(detection_target, spdlog::level::warn, "Language detection failed: {}; {}", found.error(),
               reason);
        return fallback;
    }
    const auto & candidates = found->candidates;
    // A NaN or infinite probability on the top candidate is treated as no answer.
    if (!candidates.empty() && std::isfinite(candidates.front().probability)) {
        const auto at =
            std::find(plan.detector_labels.begin(), plan.detector_labels.end(), candidates.front().code);
        if (at != plan.detector_labels.end()) {
            // The labels and the preferred languages are parallel lists: a match at label index 1
            // selects preferred[1]. Both must keep the same order, and every label needs its
            // preferred counterpart.
            const std::string & chosen =
                plan.preferred[static_cast<std::size_t>(at - plan.detector_labels.begin())];
            std::vector<std::string> shown;
            for (const auto & c : candidates)
                shown.push_back(fmt::format("{} {:.1f}%", c.code, c.probability * 100.0f));
            // The top candidate counts as uncertain when it is under one and a half times the
            // second: 45% against 35% is, as 45 is below 52.5, while 60% against 35% is not. This
            // only marks the log line; the candidate is used regardless.
            const bool uncertain =
                candidates.size() >= 2 && candidates[0].probability < 1.5f * candidates[1].probability;
            log_to(detection_target, spdlog::level::info,
                   "Language detection: {} ({}; {:.2f} s of speech, allowed mass {:.1f}%{}, {} ms)", chosen,
                   fmt::join(shown, ", "), static_cast<double>(speech.size()) / 16000.0,
                   found->allowed_mass * 100.0f, uncertain ? ", uncertain" : "", found->elapsed_ms);
            return {chosen, LanguageSource::detected};
        }
    }
    log_to(detection_target, spdlog::level::warn, "Language detection returned no usable language; {}",
           reason);
    return fallback;
}

std::vector<float> vad_failed(const std::string & error) {
    log_to(manager_target, spdlog::level::warn, "Language detection: VAD failed: {}", error);
    return {};
}

// The gated speech of `samples` from the start, until `window` samples are kept.
std::expected<std::vector<float>, std::string> gated_speech(std::span<const float> samples,
                                                            std::size_t window,
                                                            const SpeechVadFactory & vad_factory,
                                                            settings::VadBackend backend) {
    // Calling an empty std::function would throw, so a missing factory becomes an ordinary error.
    if (!vad_factory)
        return std::unexpected(std::string("no voice activity detector available"));
    auto inner = vad_factory(backend);
    if (!inner)
        return std::unexpected(inner.error());
    auto vad = audio_toolkit::DebouncedVad::create(std::move(*inner));
    if (!vad)
        return std::unexpected(vad.error());
    const std::size_t frame = vad->frame_size();
    // With a zero frame size the loop below would never advance.
    if (frame == 0)
        return std::unexpected(std::string("the detector's frame size is zero"));
    std::vector<float> speech;
    // Whole frames only: a remainder shorter than one frame at the end is not examined. Reading
    // stops early once the window is full.
    for (std::size_t at = 0; at + frame <= samples.size() && speech.size() < window; at += frame) {
        auto kept = vad->push_frame(samples.subspan(at, frame));
        if (!kept)
            return std::unexpected(kept.error());
        // A frame may succeed and still yield nothing, which is separate from the error handled
        // above.
        if (*kept)
            speech.insert(speech.end(), (*kept)->begin(), (*kept)->end());
    }
    // The last append can run past the window, so the excess is cut off.
    if (speech.size() > window)
        speech.resize(window);
    return speech;
}

} // namespace

std::vector<float> speech_sample(std::span<const float> samples, std::size_t window,
                                 const SpeechVadFactory & vad_factory, settings::VadBackend backend) {
    auto speech = gated_speech(samples, window, vad_factory, backend);
    return speech ? std::move(*speech) : vad_failed(speech.error());
}

std::expected<bool, std::string> holds_speech(std::span<const float> samples,
                                              const SpeechVadFactory & vad_factory,
                                              settings::VadBackend backend) {
    // A window of one sample ends the scan at the first speech kept, so a long recording isn't
    // read further than needed.
    auto speech = gated_speech(samples, 1, vad_factory, backend);
    if (!speech)
        return std::unexpected(std::move(speech.error()));
    return !speech->empty();
}

PreparedRun detect_language(const LoadedInfo & loaded, const settings::AppSettings & settings,
                            const LanguagePlan & plan, std::span<const float> samples,
                            LanguageIdentifier & identifier, const SpeechVadFactory & vad_factory) {
    // A plan that is neither of the two kinds below keeps this start value: no language, with the
    // model as the source.
    Candidate candidate{std::nullopt, LanguageSource::model};
    if (const auto * use = std::get_if<plan::Use>(&plan))
        candidate = {use->language, use->source};
    else if (const auto * detection = std::get_if<plan::Detect>(&plan))
        candidate = detect(*detection, settings, samples, identifier, vad_factory);

    log_to(manager_target, spdlog::level::info, "Transcription language: {} ({})",
           candidate.language.value_or("auto"), history::language_source_label(candidate.source));
    const Capabilities & caps = loaded.capabilities;
    log_to(manager_target, spdlog::level::debug,
           "murmex-cpp model '{}' on '{}': initial_prompt={}, vocabulary={}, translate={}, languages={}",
           settings.selected_model, loaded.backend, loaded.supports_initial_prompt,
           loaded.supports_vocabulary, caps.supports_translate, caps.languages);

    PreparedRun run;
    run.model_languages = caps.languages;
    run.language = candidate.language;
    run.source = candidate.source;
    // A language of "auto" stays in the record but is not passed to the run, so run_language
    // remains unset.
    if (candidate.language && *candidate.language != "auto") {
        const bool advertised = std::find(caps.languages.begin(), caps.languages.end(),
                                          *candidate.language) != caps.languages.end();
        if (advertised) {
            run.run_language = candidate.language;
        } else {
            // Only a detected or fallback language is worth a warning here; one from another
            // source is dropped without it.
            if (candidate.source == LanguageSource::detected || candidate.source == LanguageSource::fallback)
                log_to(manager_target, spdlog::level::warn,
                       "Language '{}' isn't one the loaded model advertises ({}); it runs without a language",
                       *candidate.language, caps.languages);
            // The record must not claim a language the run won't use. With "en" and "de"
            // advertised, a candidate "fr" leaves both language fields unset and the source as the
            // model.
            run.language.reset();
            run.source = LanguageSource::model;
        }
    }
    // This needs run_language in its final state. An unset language differs from "en", so such a
    // run is translated when the setting and the model allow it, whereas a run in "en" is
    // transcribed.
    run.translates_to_english = settings.translate_to_english && caps.supports_translate &&
                                run.run_language != std::optional<std::string>("en");
    RunOptions & options = run.options;
    options.task = run.translates_to_english ? RunTask::Translate : RunTask::Transcribe;
    options.timestamps = TimestampKind::Auto;
    options.language = run.run_language;
    if (run.translates_to_english)
        options.target_language = "en";
    // Without model support the vocabulary stays empty, and the log below counts zero terms even
    // if custom words are set.
    if (loaded.supports_vocabulary)
        options.vocabulary = settings.custom_words;
    log_to(manager_target, spdlog::level::debug, "murmex-cpp run: task={}, language={}, vocabulary_terms={}",
           run.translates_to_english ? "Translate" : "Transcribe", run.run_language.value_or("None"),
           options.vocabulary.size());
    return run;
}

} // namespace sonvera::transcription
