#pragma once

// The options of one transcription's runs, with the language recorded for it and how it was chosen.

#include "managers/transcription/language_policy.h"
#include "settings/records.h"
#include "worker_protocol/records.h"

#include <expected>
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

// Carries out the plan for the loaded model; never fails (every problem ends in the plan's fallback).
PreparedRun detect_language(const worker_protocol::LoadedInfo & loaded,
                            const settings::AppSettings & settings, const LanguagePlan & plan,
                            std::span<const float> samples, LanguageIdentifier & identifier);

} // namespace sonvera::transcription
