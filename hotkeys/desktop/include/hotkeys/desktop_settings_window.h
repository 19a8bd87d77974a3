#pragma once
// The settings window of the desktop host as the receiver of recorded keys: events go to that window
// only, and its page counts as gone once the window is hidden or its page starts loading again.

#include "hotkeys/recording.h"

#include <desktop/app.h>

#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace hotkeys {

class DesktopSettingsWindow final : public RecordingWindow {
public:
    // Main thread only; the window `label` must exist.
    static std::expected<std::shared_ptr<DesktopSettingsWindow>, std::string>
    watch(const desktop::AppHandle & app, std::string label);

    std::expected<void, std::string> send(const TarvoKeysEvent & event) override;
    std::optional<std::uint64_t> page() override;

    struct Watch {
        std::atomic<std::uint64_t> page{1};
        std::atomic<bool> shown{false};
    };

private:
    DesktopSettingsWindow() = default;
    std::weak_ptr<desktop::App> app_;
    std::string label_;
    std::shared_ptr<Watch> watch_;
};

} // namespace hotkeys
