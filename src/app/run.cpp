/*
 * Takes the application from a bare process to the end of its event loop and returns the exit
 * status. The order matters: environment and signals are settled first, then come the data folder,
 * the framework app, the single-instance guard, the plugins and managed services, and the command
 * table. Because the guard is asked before plugins and services are registered, a second launch
 * ends without building them. setup_app runs later, from the callback given to handle.run, and
 * uses what was registered here. The locals that callbacks refer to live until run returns, after
 * the loop has ended.
 */
#include "app/run.h"

#include "app/app_commands.h"
#include "app/context.h"
#include "app/core.h"
#include "app/external_control.h"
#include "app/log_forwarding.h"
#include "app/main_window.h"
#include "app/plugins.h"
#include "app/setup.h"
#include "assets/asset_table.h"
#include "autostart/autostart.h"
#include "commands/settings_table/setting_services.h"
#include "commands/shortcut_table/shortcut_handlers.h"
#include "commands/table/command_table.h"
#include "commands/table/shell_commands.h"
#include "events/typed_events.h"
#include "overlay/overlay.h"
#include "settings/locale.h"
#include "tray/tray_state.h"
#include "updater/updater.h"

#include <desktop/plugins.h>
#include <desktop/single_instance.h>

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace sonvera::app {

namespace {

// GPU residency sets stay off unless the user opts in; every child process inherits the choice.
void apply_metal_residency_switch() {
    // Only the exact value "1" opts in: unset, "0" and "true" all reach the else branch, which
    // also overwrites an inherited value.
    const char * wanted = std::getenv("TARVO_METAL_RESIDENCY");
    if (wanted && std::strcmp(wanted, "1") == 0)
        unsetenv("GGML_METAL_NO_RESIDENCY");
    else
        setenv("GGML_METAL_NO_RESIDENCY", "1", 1);
}

desktop::AssetResolver embedded_resolver() {
    return [](std::string_view path) -> std::expected<desktop::Asset, std::string> {
        auto served = assets::serve(assets::embedded_assets(), path);
        if (!served)
            return std::unexpected(served.error());
        return desktop::Asset{std::move(served->bytes), std::move(served->mime_type)};
    };
}

std::shared_ptr<commands::SettingServices> setting_services(const std::shared_ptr<desktop::App> & app,
                                                            const autostart::LaunchAtLogin & launch_at_login) {
    // The app manages these services, so a shared pointer to it in their callbacks would make each
    // keep the other alive. The callbacks that need the app lock this weak pointer instead; once
    // the app is gone they do nothing, or answer false or no position.
    std::weak_ptr<desktop::App> weak = app;
    auto services = std::make_shared<commands::SettingServices>();
    services->apply_autostart = [launch_at_login](bool on) { autostart::apply_autostart(launch_at_login, on); };
    services->set_tray_visibility = [weak](bool visible) {
        if (auto alive = weak.lock())
            systray::set_tray_visibility(*alive, visible);
    };
    services->sync_tray = [weak] {
        if (auto alive = weak.lock())
            systray::sync_tray(*alive);
    };
    services->tray_icon_shown = [weak] {
        auto alive = weak.lock();
        return alive && systray::tray_shown(*alive);
    };
    services->update_checks_refusal = updater::update_checks_refusal;
    services->overlay_position_on_cursor_monitor = [weak](double width, double height) {
        auto alive = weak.lock();
        auto point = alive ? overlay::overlay_position_on_cursor_monitor(*alive, width, height) : std::nullopt;
        // Converts the overlay's point to the type the settings commands use. An empty result
        // covers both an app that is gone and a position the overlay could not give.
        return point ? std::optional<commands::LogicalPosition>({point->x, point->y}) : std::nullopt;
    };
    return services;
}

} // namespace

int run(const cli::CliArgs & args, int argc, char ** argv) {
    // A write to a closed pipe or socket now fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    apply_metal_residency_switch();
    move_webkit_collector_signal();
    // Logging is already installed by main, into the same log folder.
    auto resolved = default_data_location();
    if (!resolved) {
        spdlog::error("Failed to resolve the application data directory: {}", resolved.error());
        return 1;
    }
    // Refers into `resolved`, which lasts until run returns; the set-up callback below captures
    // this reference and relies on that.
    const auto & location = *resolved;
    std::error_code error;
    std::filesystem::create_directories(location.app_data_dir, error);

    auto app = desktop::App::create(generate_context(embedded_resolver(), location));
    if (!app) {
        spdlog::error("Failed to build the application: {}", app.error());
        return 1;
    }
    auto & handle = **app;
    forward_log_to_pages(*app);

    const std::vector<std::string> command_line(argv, argv + argc);
    const char * runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    // The guard is a local of run, so it is held through the whole event loop. An unset
    // XDG_RUNTIME_DIR is passed on as an empty text.
    auto guard = desktop::SingleInstance::acquire(
        runtime_dir ? runtime_dir : "", bundle_identifier, command_line,
        [control = external_control(*app)](std::vector<std::string> second, std::string) {
            on_second_instance(control, second);
        });
    if (guard && (*guard)->role() == desktop::SingleInstance::Role::forwarded)
        return 0;
    // A failed guard is only a warning: the application still starts.
    if (!guard)
        spdlog::warn("Single-instance guard unavailable: {}", guard.error());

    for (auto & plugin : application_plugins(location))
        handle.register_plugin(std::move(plugin));
    handle.manage(
        std::make_shared<commands::AppPaths>(commands::AppPaths{location.app_data_dir, location.log_dir}));
    manage_settings(handle, location);
    const auto launch_at_login = autostart::xdg_launch_at_login(bundle_identifier, product_name);
    auto services = handle.manage(setting_services(*app, launch_at_login));
    commands::connect_shortcut_services(handle, *services);
    auto registry = events::EventRegistry::from_descriptions();
    if (!registry) {
        spdlog::error("Failed to describe the typed events: {}", registry.error());
        return 1;
    }
    handle.manage(std::make_shared<events::EventRegistry>(std::move(*registry)));

    auto table = std::make_shared<commands::CommandTable>(commands::CommandTable::from_descriptions());
    install_commands(*table);
    handle.set_command_handler([table](desktop::Call call) { return table->invoke(std::move(call)); });
    // The theme check stands outside the label test, so a theme change reported for another window
    // refreshes the tray too.
    handle.set_window_event_handler([&handle](const std::string & label, const desktop::WindowEvent & event) {
        if (label == main_window_label)
            on_main_window_event(handle, label, event);
        if (event.kind == desktop::WindowEventKind::theme_changed)
            systray::sync_tray(handle);
    });

    CoreOptions core{launch_at_login, args.no_tray, {}};
    // Mutable because `core` is moved out, so the callback can do its work only once. When set-up
    // fails, its error is logged here and quit is given 1 as the exit code.
    const int status = handle.run([app = *app, &args, &location, core = std::move(core)]() mutable {
        if (auto done = setup_app(app, args, location, std::move(core)); !done) {
            spdlog::error("{}", done.error());
            app->quit(1);
        }
    });
    // The process ends without running destructors; the icon's folder must not outlive it.
    systray::remove_tray_icon(handle);
    return status;
}

} // namespace sonvera::app
