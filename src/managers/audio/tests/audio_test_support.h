#pragma once

// An application handle with settings in memory and the events it was asked to send, and log capture.

#include "managers/audio/audio_app.h"

#include <spdlog/common.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sonvera::audio::testing {

class FakeAudioApp final : public AudioAppHandle {
public:
    settings::AppSettings get_settings() const override;
    std::expected<void, std::string>
    update_settings(const std::function<void(settings::AppSettings &)> & change) const override;
    void emit(std::string_view event, const std::string & payload_json) const override;
    std::filesystem::path resource_dir() const override { return resources; }
    std::filesystem::path app_data_dir() const override { return data; }

    void change(const std::function<void(settings::AppSettings &)> & edit);
    std::vector<std::pair<std::string, std::string>> events(std::string_view name) const;

    std::filesystem::path resources;
    std::filesystem::path data;

private:
    mutable std::mutex lock_;
    mutable settings::AppSettings settings_ = initial();
    mutable std::vector<std::pair<std::string, std::string>> events_;
    static settings::AppSettings initial();
};

// Lines logged since the last clear whose text contains `part`.
int count_log(const std::string & part);
void clear_log();
std::vector<std::string> log_texts();

// The source tree's resource files (the built-in sounds).
std::filesystem::path built_resource_dir();
// The cache's converted models.
std::filesystem::path model_cache_dir();

} // namespace sonvera::audio::testing
