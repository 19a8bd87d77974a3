#pragma once
// The window requests of the theme and overlay appliers, by window label. Main thread only.

#include "settings/enums.h"

#include <desktop/app.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sonvera::commands {

inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view overlay_window = "recording_overlay";

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition &, const LogicalPosition &) = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class WindowRequests {
public:
    virtual ~WindowRequests() = default;
    virtual bool exists(desktop::App & app, std::string_view label) = 0;
    // "system" follows the desktop's appearance again; "light" and "dark" ask for that one.
    virtual std::expected<void, std::string> request_theme(desktop::App & app, std::string_view label,
                                                           settings::Theme theme) = 0;
    virtual std::expected<PhysicalSize, std::string> inner_size(desktop::App & app,
                                                                std::string_view label) = 0;
    virtual std::expected<double, std::string> scale_factor(desktop::App & app, std::string_view label) = 0;
    virtual std::expected<void, std::string> set_position(desktop::App & app, std::string_view label,
                                                          LogicalPosition position) = 0;
};

// The requests on the framework's GTK windows.
std::shared_ptr<WindowRequests> gtk_window_requests();

} // namespace sonvera::commands
