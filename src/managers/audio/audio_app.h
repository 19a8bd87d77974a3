#pragma once

// What the audio manager, its commands and the feedback sounds need of the application.

#include "settings/records.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace sonvera::audio {

class AudioAppHandle {
public:
    virtual ~AudioAppHandle() = default;

    // The settings loaded afresh.
    virtual settings::AppSettings get_settings() const = 0;
    // Load, change and save under the settings lock; the error says the save failed.
    virtual std::expected<void, std::string>
    update_settings(const std::function<void(settings::AppSettings &)> & change) const = 0;
    // Sends an event with a JSON payload to the front end. A failure never fails the caller.
    virtual void emit(std::string_view event, const std::string & payload_json) const = 0;
    // The folder of shipped files ("resources/..." resolves under it); empty when unknown.
    virtual std::filesystem::path resource_dir() const = 0;
    // The user's data folder; empty when unknown.
    virtual std::filesystem::path app_data_dir() const = 0;
};

inline constexpr std::string_view audio_target = "tarvo_app_lib::managers::audio";

} // namespace sonvera::audio
