/*
 * Carries out theme, size, scale and position requests on windows the app knows by label. Each
 * such request first looks the label up through find and gives back its error text when there is
 * no window; only then is GTK called. No window is stored between calls, so a label is resolved
 * anew each time. GTK calls belong on the thread that runs the GTK main loop, and nothing here
 * switches to it.
 */
#include "commands/settings_table/window_requests.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace sonvera::commands {
namespace {

constexpr const char * prefer_dark = "gtk-application-prefer-dark-theme";

std::expected<GtkWindow *, std::string> find(desktop::App & app, std::string_view label) {
    auto * window = static_cast<GtkWindow *>(app.native_window(label));
    if (!window)
        return std::unexpected("window not found: " + std::string(label));
    return window;
}

class GtkWindowRequests final : public WindowRequests {
public:
    bool exists(desktop::App & app, std::string_view label) override { return app.has_window(label); }

    // GTK keeps the dark preference per application, so every window of the app follows it.
    std::expected<void, std::string> request_theme(desktop::App & app, std::string_view label,
                                                   settings::Theme theme) override {
        // The window itself is not used; the lookup only makes an unknown label an error.
        if (auto window = find(app, label); !window)
            return std::unexpected(window.error());
        GtkSettings * gtk_settings = gtk_settings_get_default();
        if (!gtk_settings)
            return std::unexpected(std::string("no GTK settings for the display"));
        // System removes the application's own value, so the session-wide one applies again;
        // setting FALSE would override it instead.
        if (theme == settings::Theme::system)
            gtk_settings_reset_property(gtk_settings, prefer_dark);
        else
            g_object_set(gtk_settings, prefer_dark, theme == settings::Theme::dark ? TRUE : FALSE, nullptr);
        return {};
    }

    std::expected<PhysicalSize, std::string> inner_size(desktop::App & app, std::string_view label) override {
        auto window = find(app, label);
        if (!window)
            return std::unexpected(window.error());
        int width = 0, height = 0;
        gtk_window_get_size(*window, &width, &height);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(*window));
        // GTK reports logical pixels: 400 by 300 at scale 2 becomes 800 by 600. The lower bound of
        // 0 keeps a negative product from wrapping to a huge unsigned number.
        return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                            static_cast<std::uint32_t>(std::max(0, height * scale))};
    }

    std::expected<double, std::string> scale_factor(desktop::App & app, std::string_view label) override {
        auto window = find(app, label);
        if (!window)
            return std::unexpected(window.error());
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(*window)));
    }

    // GTK's window coordinates are logical (application) pixels.
    std::expected<void, std::string> set_position(desktop::App & app, std::string_view label,
                                                  LogicalPosition position) override {
        auto window = find(app, label);
        if (!window)
            return std::unexpected(window.error());
        // Halves round away from zero, so 10.5 becomes 11. Success means only that the move was
        // requested; the window manager may place the window elsewhere.
        gtk_window_move(*window, static_cast<int>(std::lround(position.x)),
                        static_cast<int>(std::lround(position.y)));
        return {};
    }
};

} // namespace

std::shared_ptr<WindowRequests> gtk_window_requests() {
    return std::make_shared<GtkWindowRequests>();
}

} // namespace sonvera::commands
