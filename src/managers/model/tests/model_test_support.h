#pragma once

#include "managers/model/app_handle.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonvera::models::testing {

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir & operator=(const TempDir &) = delete;
    const std::filesystem::path & path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> previous_;
};

void write_file(const std::filesystem::path & path, std::string_view content = "x");

// Places a file in a hub cache the way the hub client does: the bytes in blobs, a link in the snapshot.
std::filesystem::path write_hub_file(const std::filesystem::path & root, std::string_view repo_id,
                                     std::string_view commit, std::string_view filename,
                                     std::string_view content = "weights");
void write_hub_ref(const std::filesystem::path & root, std::string_view repo_id, std::string_view name,
                   std::string_view commit);

struct EmittedEvent {
    std::string event;
    std::string payload;
};

class FakeApp : public ModelAppHandle {
public:
    explicit FakeApp(std::filesystem::path data_dir, std::filesystem::path resource_dir = {});

    std::expected<std::filesystem::path, std::string> app_data_dir() const override;
    std::expected<std::filesystem::path, std::string>
    resolve_resource(std::string_view relative) const override;
    settings::AppSettings get_settings() const override;
    std::expected<void, std::string>
    update_settings(const std::function<void(settings::AppSettings &)> & change) const override;
    void emit(std::string_view event, const std::string & payload_json) const override;
    // Whether the event went out, safe while another thread emits.
    bool has_event(std::string_view event) const;
    std::optional<std::string> hf_home_at_start() const override { return hf_home_at_start_; }
    bool portable_mode() const override { return portable_; }

    std::optional<std::string> data_dir_error;
    std::optional<std::string> hf_home_at_start_;
    bool portable_ = false;
    mutable settings::AppSettings settings;
    mutable int settings_saves = 0;
    mutable std::vector<EmittedEvent> events;

private:
    std::filesystem::path data_dir_;
    std::filesystem::path resource_dir_;
    mutable std::mutex mutex_;
};

// A test's home, hub cache and data folder, with HOME and HF_HOME pointed into it.
struct ModelSandbox {
    TempDir temp;
    std::filesystem::path home = temp.path() / "home";
    std::filesystem::path hf_home = temp.path() / "hf";
    std::filesystem::path hub = hf_home / "hub";
    std::filesystem::path data = temp.path() / "data";
    std::filesystem::path models = data / "models";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv hf_env{"HF_HOME", hf_home.string()};
};

} // namespace sonvera::models::testing
