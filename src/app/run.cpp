#include "app/run.h"

#include "app/context.h"
#include "app/core.h"
#include "app/main_window.h"
#include "app/store_plugin.h"
#include "app/system_languages.h"
#include "assets/asset_table.h"
#include "commands/audio_table/audio_handlers.h"
#include "commands/history_table/history_handlers.h"
#include "commands/table/command_table.h"
#include "commands/table/shell_commands.h"
#include "events/typed_events.h"
#include "settings/locale.h"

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
    auto guard = desktop::SingleInstance::acquire(
        runtime_dir ? runtime_dir : "", bundle_identifier, args,
        [&handle](std::vector<std::string>, std::string) { show_main_window(handle); });
    if (guard && (*guard)->role() == desktop::SingleInstance::Role::forwarded)
        return 0;
    if (!guard)
        spdlog::warn("Single-instance guard unavailable: {}", guard.error());

    register_plugins(handle, location);
    handle.manage(
        std::make_shared<commands::AppPaths>(commands::AppPaths{location.app_data_dir, location.log_dir}));
    manage_settings(handle, location);
    auto registry = events::EventRegistry::from_descriptions();
    if (!registry) {
        spdlog::error("Failed to describe the typed events: {}", registry.error());
        return 1;
    }
    handle.manage(std::make_shared<events::EventRegistry>(std::move(*registry)));

    auto table = std::make_shared<commands::CommandTable>(commands::CommandTable::from_descriptions());
    commands::install_shell_commands(*table);
    commands::install_history_commands(*table);
    commands::install_audio_commands(*table);
    handle.set_command_handler([table](desktop::Call call) { return table->invoke(std::move(call)); });
    handle.set_window_event_handler([&handle](const std::string & label, const desktop::WindowEvent & event) {
        if (label == main_window_label)
            on_main_window_event(handle, label, event);
    });

    return handle.run([&handle, &shared = *app, &location] {
        if (auto created = create_main_window(handle); !created) {
            spdlog::error("Failed to create the main window: {}", created.error());
            handle.quit(1);
            return;
        }
        if (auto core = initialize_core(shared, location); !core) {
            spdlog::error("{}", core.error());
            handle.quit(1);
            return;
        }
        show_main_window(handle);
    });
}

} // namespace sonvera::app
