#pragma once

// The options of one transcription's runs, with the language recorded for it and how it was chosen.

#include "audio_toolkit/vad/build_vad.h"
#include "managers/transcription/language_policy.h"
#include "settings/records.h"
#include "worker_protocol/records.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonvera::transcription {

struct PreparedRun {
    worker_protocol::RunOptions options;
    std::vector<std::string> model_languages;
    std::optional<std::string> language;
    LanguageSource source = LanguageSource::model;
    std::optional<std::string> run_language;
    bool translates_to_english = false;
};

// The spoken-language identifier's answer: candidates most probable first.
struct Identification {
    struct Candidate {
        std::string code;
        float probability = 0.0f;
    };
    std::vector<Candidate> candidates;
    float allowed_mass = 0.0f;
    std::int64_t elapsed_ms = 0; // the identification itself, after any loading
};

// Access to the spoken-language identifier. `available` is false while no detector file is on disk.
class LanguageIdentifier {
public:
    virtual ~LanguageIdentifier() = default;
    virtual bool available() const = 0;
    virtual std::expected<Identification, std::string> identify(std::span<const float> speech,
                                                                const std::vector<std::string> & allowed) = 0;
    // Released with the speech model; a detection under way unloads when it ends.
    virtual void unload() {}
};

// The identifier while the application ships no detector: never available.
class NoLanguageIdentifier final : public LanguageIdentifier {
public:
    bool available() const override { return false; }
    std::expected<Identification, std::string> identify(std::span<const float>,
                                                        const std::vector<std::string> &) override {
        return std::unexpected(std::string("no language detector"));
    }
};

// Builds the voice-activity detector of the configured backend that gates the detection sample.
using SpeechVadFactory = std::function<audio_toolkit::VadBackendResult(settings::VadBackend)>;

// The first window of speech in `samples`: whole frames fed from the start through a debounced detector
// of `backend`, its speech appended until the window is full. An error leaves it empty.
std::vector<float> speech_sample(std::span<const float> samples, std::size_t window,
                                 const SpeechVadFactory & vad_factory, settings::VadBackend backend);

// Whether the same detector hears any speech in `samples`; its error when it cannot run.
std::expected<bool, std::string> holds_speech(std::span<const float> samples,
                                              const SpeechVadFactory & vad_factory,
                                              settings::VadBackend backend);

// Carries out the plan for the loaded model; never fails (every problem ends in the plan's fallback).
PreparedRun detect_language(const worker_protocol::LoadedInfo & loaded,
                            const settings::AppSettings & settings, const LanguagePlan & plan,
                            std::span<const float> samples, LanguageIdentifier & identifier,
                            const SpeechVadFactory & vad_factory);

} // namespace sonvera::transcription
