#pragma once

// The detector slot of the transcription manager: one loaded language identifier at most, kept between
// transcriptions, replaced when the detector file changes and unloaded with the speech model.

#include "managers/transcription/prepared_run.h"
#include "speech_binding/langid.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace sonvera::models {
class ModelManager;
}

namespace sonvera::language_detection {

inline constexpr std::string_view detector_target = "tarvo_app_lib::language_detection::detector";

// A loaded detector; dropping it frees the identification session before the model share.
struct LanguageDetector {
    std::filesystem::path path;
    murmex_cpp::LangIdSession session;
};

struct LanguageDetectorSlot {
    std::mutex mutex;
    std::optional<LanguageDetector> detector; // guarded by `mutex`
    std::atomic<bool> unload_requested{false};
};

// Where the detector file is, if it is on disk (the model manager's answer).
using DetectorPath = std::function<std::optional<std::filesystem::path>()>;

class SlotIdentifier final : public transcription::LanguageIdentifier {
public:
    explicit SlotIdentifier(DetectorPath path) : path_(std::move(path)) {}

    bool available() const override;
    std::expected<transcription::Identification, std::string>
    identify(std::span<const float> speech, const std::vector<std::string> & allowed) override;
    // Empties the slot, or leaves that to the detection holding it.
    void unload() override;

    LanguageDetectorSlot & slot() { return slot_; }

private:
    std::expected<transcription::Identification, std::string>
    identify_locked(const std::filesystem::path & path, std::span<const float> speech,
                    const std::vector<std::string> & allowed);

    DetectorPath path_;
    LanguageDetectorSlot slot_;
};

// The identifier on the catalog's detector file as the model manager finds it.
std::shared_ptr<SlotIdentifier> catalog_detector_identifier(const std::shared_ptr<models::ModelManager> & models);

} // namespace sonvera::language_detection
