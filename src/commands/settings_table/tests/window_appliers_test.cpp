// The theme and overlay appliers on real GTK windows on a private X server.
#include "commands/settings_table/window_appliers.h"
#include "log_capture.h"
#include "logging/levels.h"
#include "world.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

namespace sonvera::commands::testing {
namespace {

namespace logs = engine_supervisor::testing;

bool prefers_dark() {
    // g_object_get writes a gboolean, which is an int, through the pointer, so a C++ bool here
    // would be too small. The closing nullptr ends the property list.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

// The luminance of the theme's window background as the main window's style resolves it.
double background_luminance() {
    auto * window = GTK_WIDGET(world().app->native_window(main_window));
    GdkRGBA color{};
    EXPECT_TRUE(
        gtk_style_context_lookup_color(gtk_widget_get_style_context(window), "theme_bg_color", &color));
    // The weights add up to 1, so black gives 0 and white gives 1. The tests take less than 0.4 as
    // dark and more than 0.6 as light.
    return 0.2126 * color.red + 0.7152 * color.green + 0.0722 * color.blue;
}

void create_window(std::string_view label, int width, int height) {
    // Windows live in the shared world and outlast a test, so a second request for a label keeps
    // the existing window and ignores the given size.
    if (world().app->has_window(label))
        return;
    desktop::WindowOptions options;
    options.label = std::string(label);
    options.width = width;
    options.height = height;
    options.visible = true;
    auto created = world().app->create_window(options);
    // An ASSERT in a helper leaves only the helper; the calling test runs on.
    ASSERT_TRUE(created) << created.error();
    pump_main_loop();
}

std::pair<int, int> position_of(std::string_view label, std::pair<int, int> awaited) {
    auto * window = GTK_WINDOW(world().app->native_window(label));
    std::pair<int, int> at;
    // A move on X takes effect through later events, so the position is read again after each
    // pump, up to 400 times 5 ms, about two seconds. On a timeout the last position is returned,
    // and the caller's comparison shows the difference.
    for (int i = 0; i < 400; ++i) {
        pump_main_loop();
        gtk_window_get_position(window, &at.first, &at.second);
        if (at == awaited)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return at;
}

// This needs a world that has no main window yet, so it has to run before the tests below that
// create one.
TEST(ThemeApplier, WithoutAMainWindowNothingHappensAndNothingIsLogged) {
    logs::capture_logs();
    world();
    logs::clear_logs();
    const bool before = prefers_dark();
    apply_window_theme(*world().app, *world().services, settings::Theme::dark);
    EXPECT_EQ(prefers_dark(), before);
    EXPECT_TRUE(logs::logged().empty());
    // The command still stores the theme and tells the overlay page.
    world().record.take();
    EXPECT_TRUE(call("change_theme_setting", R"({"theme":"dark"})").ok);
    EXPECT_EQ(stored().theme, settings::Theme::dark);
    // The whole record is compared, so a further service call by the command would fail the test
    // as well.
    EXPECT_EQ(world().record.take(), (std::vector<std::string>{R"(event theme-changed "dark")"}));
}

TEST(ThemeApplier, TheMainWindowFollowsDarkLightAndTheSystemAgain) {
    world();
    create_window(main_window, 720, 600);
    // The baseline is taken before any theme is applied to this window, so that the last check can
    // compare with the untouched look.
    const double system = background_luminance();
    ASSERT_TRUE(call("change_theme_setting", R"({"theme":"dark"})").ok);
    EXPECT_TRUE(prefers_dark());
    EXPECT_LT(background_luminance(), 0.4);
    ASSERT_TRUE(call("change_theme_setting", R"({"theme":"light"})").ok);
    EXPECT_FALSE(prefers_dark());
    EXPECT_GT(background_luminance(), 0.6);
    // Going back to dark first gives "system" something to undo; straight after light the
    // preference would already be false.
    ASSERT_TRUE(call("change_theme_setting", R"({"theme":"dark"})").ok);
    // "system" drops the application's own choice; this server's desktop asks for none.
    ASSERT_TRUE(call("change_theme_setting", R"({"theme":"system"})").ok);
    EXPECT_FALSE(prefers_dark());
    EXPECT_DOUBLE_EQ(background_luminance(), system);
}

TEST(ThemeApplier, StartUpAppliesTheStoredThemeAndSwitches) {
    world();
    create_window(main_window, 720, 600);
    // The settings go straight into the store without a command, so what is seen below can come
    // only from the start-up call.
    ASSERT_TRUE(settings::update_settings(*world().env, [](settings::AppSettings & s) {
        s.theme = settings::Theme::dark;
        s.debug_mode = true;
        s.overlay_style = settings::OverlayStyle::none;
    }));
    apply_settings_at_startup(*world().app);
    EXPECT_TRUE(prefers_dark());
    EXPECT_TRUE(logging::WEBVIEW_LOG_ENABLED.load());
    EXPECT_FALSE(OVERLAY_ENABLED.load());
}

// Stands in for the overlay placement, which answers where a window of the given size goes.
struct Placement {
    std::vector<std::pair<double, double>> asked;
    // An empty answer stands for no monitor under the pointer.
    std::optional<LogicalPosition> answer;
};

TEST(OverlayApplier, TheOverlayMovesWhereThePlacementPutsAWindowOfItsSize) {
    world();
    create_window(overlay_window, 256, 50);
    auto placement = std::make_shared<Placement>();
    placement->answer = LogicalPosition{412, 36};
    // A copy of the shared services, so replacing the placement here does not reach other tests.
    auto services = std::make_shared<SettingServices>(*world().services);
    // The lambda shares ownership of the placement, so the test can change the answer between
    // calls through its own pointer.
    services->overlay_position_on_cursor_monitor = [placement](double w, double h) {
        placement->asked.emplace_back(w, h);
        return placement->answer;
    };
    reposition_overlay(*world().app, services);
    EXPECT_EQ(position_of(overlay_window, {412, 36}), (std::pair{412, 36}));
    ASSERT_EQ(placement->asked.size(), 1u);
    // The placement is asked with the size the window was created with, 256 by 50, as doubles.
    EXPECT_EQ(placement->asked[0], (std::pair{256.0, 50.0}));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(world().app->native_window(overlay_window))));

    // No monitor under the pointer: the overlay stays.
    placement->answer.reset();
    reposition_overlay(*world().app, services);
    // Pending work runs first, so that a wrongly requested move would have a chance to show before
    // the comparison.
    pump_main_loop();
    EXPECT_EQ(position_of(overlay_window, {412, 36}), (std::pair{412, 36}));
    EXPECT_EQ(placement->asked.size(), 2u);
}

// The overlay window through requests whose size queries fail.
class NoScaleWindows final : public WindowRequests {
public:
    explicit NoScaleWindows(std::shared_ptr<WindowRequests> real) : real_(std::move(real)) {}
    bool exists(desktop::App & app, std::string_view label) override { return real_->exists(app, label); }
    std::expected<void, std::string> request_theme(desktop::App & app, std::string_view label,
                                                   settings::Theme theme) override {
        return real_->request_theme(app, label, theme);
    }
    // This query succeeds, with a size unlike the real 256 by 50. If it were used without a scale,
    // the placement would be asked for 600 by 120 and the test would tell the two apart.
    std::expected<PhysicalSize, std::string> inner_size(desktop::App &, std::string_view) override {
        return PhysicalSize{600, 120};
    }
    std::expected<double, std::string> scale_factor(desktop::App &, std::string_view) override {
        return std::unexpected(std::string("no scale factor"));
    }
    std::expected<void, std::string> set_position(desktop::App & app, std::string_view label,
                                                  LogicalPosition position) override {
        return real_->set_position(app, label, position);
    }

private:
    std::shared_ptr<WindowRequests> real_;
};

TEST(OverlayApplier, AWindowThatCannotTellItsScaleIsPlacedAsTheNormalSize) {
    world();
    create_window(overlay_window, 256, 50);
    auto services = std::make_shared<SettingServices>(*world().services);
    services->windows = std::make_shared<NoScaleWindows>(gtk_window_requests());
    std::vector<std::pair<double, double>> asked;
    // asked is captured by reference, so this service must not be called after the test has
    // returned.
    services->overlay_position_on_cursor_monitor = [&asked](double w, double h) {
        asked.emplace_back(w, h);
        return std::optional(LogicalPosition{10, 700});
    };
    logs::capture_logs();
    logs::clear_logs();
    reposition_overlay(*world().app, services);
    EXPECT_EQ(position_of(overlay_window, {10, 700}), (std::pair{10, 700}));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::pair{256.0, 50.0}));
    // Falling back to the normal size is silent: no line mentions the scale.
    EXPECT_TRUE(logs::logged_with("scale").empty());
}

} // namespace
} // namespace sonvera::commands::testing
