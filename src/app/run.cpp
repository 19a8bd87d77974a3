#include "app/run.h"

#include "app/context.h"
#include "app/core.h"
#include "app/main_window.h"
#include "app/store_plugin.h"
#include "app/system_languages.h"
#include "assets/asset_table.h"
#include "autostart/autostart.h"
#include "commands/audio_table/audio_handlers.h"
#include "commands/history_table/history_handlers.h"
#include "commands/input_table/input_handlers.h"
#include "commands/jobs_table/job_handlers.h"
#include "commands/models_table/model_handlers.h"
#include "commands/post_process_table/post_process_model_commands.h"
#include "commands/settings_table/setting_commands.h"
#include "commands/settings_table/setting_services.h"
#include "commands/table/command_table.h"
#include "commands/table/shell_commands.h"
#include "events/typed_events.h"
#include "overlay/overlay.h"
#include "settings/locale.h"
#include "settings/store.h"
#include "tray/tray_sources.h"
#include "updater/updater.h"

#include <desktop/plugins.h>
#include <desktop/single_instance.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace sonvera::app {

namespace {

// GPU residency sets stay off unless the user opts in; every child process inherits the choice.
void apply_metal_residency_switch() {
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

void register_plugins(desktop::App & app, const DataLocation & location) {
    app.register_plugin(desktop::dialog_plugin());
    app.register_plugin(desktop::log_plugin());
    app.register_plugin(desktop::fs_plugin());
    app.register_plugin(desktop::process_plugin());
    app.register_plugin(desktop::updater_plugin());
    app.register_plugin(desktop::os_plugin());
    // Every preferred language counts as supported until the model catalog answers the question.
    app.register_plugin(desktop::page_script_plugin(
        "system-languages",
        system_languages_script(settings::system_languages(), [](std::string_view) { return true; })));
    app.register_plugin(desktop::clipboard_plugin());
    app.register_plugin(desktop::macos_permissions_plugin());
    app.register_plugin(desktop::opener_plugin());
    app.register_plugin(store_plugin(location.app_data_dir));
    app.register_plugin(desktop::global_shortcut_plugin());
    app.register_plugin(desktop::autostart_plugin(bundle_identifier, product_name));
    app.register_plugin(desktop::app_plugin());
    app.register_plugin(desktop::window_plugin());
}

// The tray, launch at login and the recording overlay, in this order, at the end of the core set-up.
void start_system_integration(const std::shared_ptr<desktop::App> & app,
                              const autostart::LaunchAtLogin & launch_at_login, bool no_tray) {
    auto & handle = *app;
    auto sources =
        systray::app_tray_sources(app, {[&handle] { show_main_window(handle); }, main_window_label, no_tray});
    sources.update_checks_locked = updater::update_checks_locked;
    systray::start_tray(app, std::move(sources));
    auto env = handle.state<settings::SettingsEnvironment>();
    auto stored = env ? settings::get_settings(*env) : std::unexpected(std::string("no settings"));
    autostart::apply_autostart(launch_at_login, stored && stored->autostart_enabled);
    overlay::manage_overlay_sources(app);
    overlay::create_recording_overlay(handle);
    if (no_tray)
        systray::set_tray_visibility(handle, false);
}

} // namespace

int run(int argc, char ** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    apply_metal_residency_switch();
    // Logging is already installed by main, into the same log folder.
    auto resolved = default_data_location();
    if (!resolved) {
        spdlog::error("Failed to resolve the application data directory: {}", resolved.error());
        return 1;
    }
    const auto & location = *resolved;
    std::error_code error;
    std::filesystem::create_directories(location.app_data_dir, error);

    auto app = desktop::App::create(generate_context(embedded_resolver(), location));
    if (!app) {
        spdlog::error("Failed to build the application: {}", app.error());
        return 1;
    }
    auto & handle = **app;

    std::vector<std::string> args(argv, argv + argc);
    const char * runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    auto guard = desktop::SingleInstance::acquire(runtime_dir ? runtime_dir : "", bundle_identifier, args,
                                                  [&handle](std::vector<std::string>, std::string) {
                                                      systray::recreate_tray_icon(handle);
                                                      show_main_window(handle);
                                                  });
    if (guard && (*guard)->role() == desktop::SingleInstance::Role::forwarded)
        return 0;
    if (!guard)
        spdlog::warn("Single-instance guard unavailable: {}", guard.error());

    register_plugins(handle, location);
    handle.manage(
        std::make_shared<commands::AppPaths>(commands::AppPaths{location.app_data_dir, location.log_dir}));
    manage_settings(handle, location);
    const auto launch_at_login = autostart::xdg_launch_at_login(bundle_identifier, product_name);
    auto services = std::make_shared<commands::SettingServices>();
    services->apply_autostart = [launch_at_login](bool on) {
        autostart::apply_autostart(launch_at_login, on);
    };
    services->set_tray_visibility = [&handle](bool visible) {
        systray::set_tray_visibility(handle, visible);
    };
    services->sync_tray = [&handle] { systray::sync_tray(handle); };
    services->updater_disabled = updater::update_checks_locked;
    services->overlay_position_on_cursor_monitor = [&handle](double width, double height) {
        auto point = overlay::overlay_position_on_cursor_monitor(handle, width, height);
        return point ? std::optional<commands::LogicalPosition>({point->x, point->y}) : std::nullopt;
    };
    handle.manage(services);
    auto registry = events::EventRegistry::from_descriptions();
    if (!registry) {
        spdlog::error("Failed to describe the typed events: {}", registry.error());
        return 1;
    }
    handle.manage(std::make_shared<events::EventRegistry>(std::move(*registry)));

    auto table = std::make_shared<commands::CommandTable>(commands::CommandTable::from_descriptions());
    commands::install_shell_commands(*table);
    commands::install_history_commands(*table);
    commands::install_model_commands(*table);
    commands::install_input_commands(*table);
    commands::install_setting_commands(*table);
    commands::install_post_process_model_commands(*table);
    updater::install_updater_commands(*table);
    commands::install_job_commands(*table);
    commands::install_audio_commands(*table);
    handle.set_command_handler([table](desktop::Call call) { return table->invoke(std::move(call)); });
    handle.set_window_event_handler([&handle](const std::string & label, const desktop::WindowEvent & event) {
        if (label == main_window_label)
            on_main_window_event(handle, label, event);
        if (event.kind == desktop::WindowEventKind::theme_changed)
            systray::sync_tray(handle);
    });

    const bool no_tray = std::ranges::find(args, std::string("--no-tray")) != args.end();
    return handle.run([&handle, &shared = *app, &location, launch_at_login, no_tray] {
        if (auto created = create_main_window(handle); !created) {
            spdlog::error("Failed to create the main window: {}", created.error());
            handle.quit(1);
            return;
        }
        commands::apply_settings_at_startup(handle);
        if (auto core = initialize_core(shared, location); !core) {
            spdlog::error("{}", core.error());
            handle.quit(1);
            return;
        }
        start_system_integration(shared, launch_at_login, no_tray);
        show_main_window(handle);
    });
}

} // namespace sonvera::app
