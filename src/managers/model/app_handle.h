#pragma once

#include "settings/records.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::models {

// What model management needs of the application: its folders, the settings, events and the
// start-up facts about the hub cache.
class ModelAppHandle {
public:
    virtual ~ModelAppHandle() = default;

    virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
    // A file shipped with the application, such as "resources/models/ggml-small.bin".
    virtual std::expected<std::filesystem::path, std::string>
    resolve_resource(std::string_view relative) const = 0;

    // The settings loaded afresh.
    virtual settings::AppSettings get_settings() const = 0;
    // Load, change and save under the settings lock; the error says the save failed.
    virtual std::expected<void, std::string>
    update_settings(const std::function<void(settings::AppSettings &)> & change) const = 0;

    // Sends an event with a JSON payload to every window. A failure never fails the caller.
    virtual void emit(std::string_view event, const std::string & payload_json) const = 0;

    // HF_HOME as the process found it at start, and whether it runs in portable mode.
    virtual std::optional<std::string> hf_home_at_start() const = 0;
    virtual bool portable_mode() const = 0;
    // The names of the handle's own hooks that were left empty.
    virtual std::vector<std::string> unconnected_hooks() const { return {}; }
};

inline constexpr std::string_view models_updated_event = "models-updated";

} // namespace sonvera::models
