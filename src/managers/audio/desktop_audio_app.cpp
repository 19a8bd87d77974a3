/*
 * Implements AudioAppHandle on top of the running desktop application. Settings and events go
 * through a weak reference that is locked anew for each call, while the two folders are copies
 * taken at construction. Once the application is gone, reads give defaults, updates give an error,
 * events are dropped and the folders still answer.
 */
#include "managers/audio/desktop_audio_app.h"

#include "settings/defaults.h"
#include "settings/store.h"

namespace sonvera::audio {
namespace {

class DesktopAudioApp final : public AudioAppHandle {
public:
    DesktopAudioApp(std::weak_ptr<desktop::App> app, std::filesystem::path resource_dir,
                    std::filesystem::path app_data_dir)
        : app_(std::move(app)), resource_dir_(std::move(resource_dir)),
          app_data_dir_(std::move(app_data_dir)) {}

    settings::AppSettings get_settings() const override {
        auto env = environment();
        if (!env)
            return settings::default_settings();
        auto loaded = settings::get_settings(*env);
        // A failed load also ends in defaults, so callers cannot tell it from real settings.
        return loaded ? std::move(*loaded) : settings::default_settings();
    }

    std::expected<void, std::string>
    update_settings(const std::function<void(settings::AppSettings &)> & change) const override {
        auto env = environment();
        // `change` is not run in this case, so a caller's captured state stays untouched.
        if (!env)
            return std::unexpected(std::string("the settings store is not available"));
        return settings::update_settings(*env, change);
    }

    void emit(std::string_view event, const std::string & payload_json) const override {
        // The locked pointer keeps the application alive until emit returns.
        if (auto app = app_.lock())
            app->emit(event, payload_json);
    }

    std::filesystem::path resource_dir() const override { return resource_dir_; }
    std::filesystem::path app_data_dir() const override { return app_data_dir_; }

private:
    // Null once the application is gone, so both callers check it before use.
    std::shared_ptr<settings::SettingsEnvironment> environment() const {
        auto app = app_.lock();
        return app ? app->state<settings::SettingsEnvironment>() : nullptr;
    }

    // Weak, so that a long-lived handle, such as one held by a detached playback thread, does not
    // keep the application alive.
    std::weak_ptr<desktop::App> app_;
    std::filesystem::path resource_dir_;
    std::filesystem::path app_data_dir_;
};

} // namespace

std::shared_ptr<const AudioAppHandle> desktop_audio_app(const std::shared_ptr<desktop::App> & app,
                                                        std::filesystem::path resource_dir,
                                                        std::filesystem::path app_data_dir) {
    return std::make_shared<DesktopAudioApp>(app, std::move(resource_dir), std::move(app_data_dir));
}

} // namespace sonvera::audio
