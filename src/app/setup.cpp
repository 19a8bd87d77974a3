/*
 * Runs the start-up sequence of setup_app, with helpers for the settings, the coordinator thread
 * and the engine log. Each step may depend on what earlier ones registered on the app or stored in
 * shared switches, so moving one can change what a later one finds. Failure to create the window,
 * start a thread or initialize the core returns an error text and skips the remaining steps;
 * unreadable settings do not stop it. The settings are read once, and the later steps here work
 * from that copy.
 */
#include "app/setup.h"

#include "actions/dictation/coordinator_ports.h"
#include "app/dictation_host.h"
#include "app/log.h"
#include "app/main_window.h"
#include "commands/settings_table/setting_services.h"
#include "commands/settings_table/window_appliers.h"
#include "commands/shortcut_table/initialize_shortcuts.h"
#include "desktop_session/session.h"
#include "logging/levels.h"
#include "managers/transcription/transcription_manager.h"
#include "portal_keyboard/road.h"
#include "secure_input/fallback.h"
#include "secure_input/monitor.h"
#include "session_defaults/session_defaults.h"
#include "settings/locale.h"
#include "settings/store.h"
#include "shortcut/cancel_shortcut.h"
#include "transcription_coordinator/coordinator.h"
#include "tray/tray_state.h"
#include "user_notice/user_notice.h"

#include <fmt/ranges.h>

#include <exception>
#include <thread>

namespace sonvera::app {

namespace tc = transcription_coordinator;

// The debug flag wins over the stored setting. Otherwise the scale is turned round: error (4)
// gives 1 and trace (0) gives 5, so the result stays within 1 to 5 and the cast to an unsigned
// byte loses nothing.
std::uint8_t startup_file_log_level(settings::LogLevel level, bool debug_flag) {
    if (debug_flag)
        return 5;
    return static_cast<std::uint8_t>(5 - static_cast<int>(level));
}

// The setting and the command-line flag can each ask for a hidden start, but either is ignored
// when the icon is switched off in the settings or by no_tray; the window is then shown.
bool starts_hidden(const settings::AppSettings & settings, const cli::CliArgs & args) {
    return settings.show_tray_icon && !args.no_tray && (settings.start_hidden || args.start_hidden);
}

namespace {

// Falls back to default-constructed settings when no environment is managed or the read fails, so
// start-up goes on; only the failed read is logged.
settings::AppSettings read_settings(desktop::App & app) {
    auto env = app.state<settings::SettingsEnvironment>();
    if (!env)
        return {};
    auto loaded = settings::get_settings(*env);
    if (!loaded) {
        app_log().error("Failed to read the settings at start-up: {}", loaded.error());
        return {};
    }
    return std::move(*loaded);
}

// The record of a fresh installation gets the defaults this session needs; each choice is logged and
// told to the user.
void choose_fresh_defaults_for(const std::shared_ptr<desktop::App> & app,
                               const desktop_session::DesktopSession & session) {
    auto env = app->state<settings::SettingsEnvironment>();
    if (!env)
        return;
    // The hook is stored in the environment and outlives this call, so it takes the session by
    // copy. The app manages that environment, hence the weak pointer: a shared one would make each
    // keep the other alive.
    env->fresh_record_defaults = [weak = std::weak_ptr<desktop::App>(app),
                                  session](settings::AppSettings & s) {
        const auto chosen = session_defaults::choose_session_defaults(
            session, typing_tools::installed_on_path(), session_defaults::held_on_x_display);
        session_defaults::apply_session_defaults(s, chosen);
        for (const auto & choice : chosen.choices)
            app_log().info("Default for this desktop: {} = {} ({})", choice.setting, choice.value,
                           choice.reason);
        // By now the choices are applied and logged; only the notice needs a living app. One
        // notice covers all the choices, and none is shown when nothing was chosen.
        auto alive = weak.lock();
        if (alive && !chosen.choices.empty())
            user_notice::show_user_notice(*alive, {user_notice::UserNotice::Level::info,
                                                   "Sonvera chose settings for this desktop",
                                                   session_defaults::notice_body(chosen)});
    };
}

// The coordinator thread and, holding its sending end, the managed coordinator.
std::expected<void, std::string> start_coordinator(const std::shared_ptr<desktop::App> & app) {
    auto ends = tc::make_coordinator_channel();
    ShortcutHooks shortcuts;
    std::weak_ptr<desktop::App> weak = app;
    shortcuts.set_secure_input_cancel_active = [weak](bool active) {
        if (auto alive = weak.lock())
            secure_input::set_secure_input_cancel_active(*alive, active);
    };
    shortcuts.schedule_reconcile_cancel_shortcut = [weak] {
        if (auto alive = weak.lock())
            shortcut::schedule_reconcile_cancel_shortcut(*alive);
    };
    auto ports = std::make_shared<actions::ActionMapPorts>(make_dictation_host(app, std::move(shortcuts)));
    try {
        // The thread owns the receiver and the ports, and nobody joins it. std::thread throws when
        // it cannot start, which becomes an error text here; the coordinator that holds the sender
        // is registered only after a successful start, so no sender is published without a thread
        // behind it.
        std::thread(tc::run_coordinator, std::move(ends.receiver), std::move(ports),
                    std::function<tc::Instant()>([] { return tc::Clock::now(); }))
            .detach();
    } catch (const std::exception & failure) {
        return std::unexpected(std::string("failed to spawn thread: ") + failure.what());
    }
    app->manage(std::make_shared<tc::TranscriptionCoordinator>(std::move(ends.sender)));
    return {};
}

// Runs on its own detached thread, whose copy of the shared pointer keeps the app alive until the
// logging is done. Without a managed transcription manager it does nothing.
void log_engine_startup(const std::shared_ptr<desktop::App> & app) {
    auto manager = app->state<transcription::TranscriptionManager>();
    if (manager)
        manager->log_compute_devices();
}

} // namespace

std::expected<void, std::string> setup_app(const std::shared_ptr<desktop::App> & app,
                                           const cli::CliArgs & args, const DataLocation & location,
                                           CoreOptions core) {
    app_log().info("System languages: {}", settings::system_languages());
    const auto session =
        app->manage(std::make_shared<desktop_session::DesktopSession>(desktop_session::detect_session()));
    app_log().info("Desktop session: {}", desktop_session::session_summary(*session));
    if (session->wayland && session->remote_desktop_portal)
        app->manage(std::make_shared<portal_keyboard::RemoteDesktopRoad>());
    // Must come before read_settings below: the hook has to be in place when the settings are
    // first read, or a fresh record would miss this session's defaults. The notice window is
    // registered before that read as well, since the hook may show a notice.
    choose_fresh_defaults_for(app, *session);
    app->manage(std::make_shared<user_notice::NoticeWindow>(
        user_notice::NoticeWindow{[weak = std::weak_ptr<desktop::App>(app)] {
            if (auto alive = weak.lock())
                show_main_window(*alive);
        }}));

    if (auto created = create_main_window(*app); !created)
        return std::unexpected("Failed to create the main window: " + created.error());

    const settings::AppSettings stored = read_settings(*app);
    if (auto services = app->state<commands::SettingServices>())
        commands::apply_window_theme(*app, *services, stored.theme);

    // The stored debug mode switches on the web view log only; the file level follows the
    // command-line flag alone. With debug mode stored, level info and no flag, the file level is
    // 3.
    logging::WEBVIEW_LOG_ENABLED.store(args.debug || stored.debug_mode);
    logging::FILE_LOG_LEVEL.store(startup_file_log_level(stored.log_level, args.debug));

    if (auto started = start_coordinator(app); !started)
        return started;

    // Copied out because `core` is moved into initialize_core on the next step.
    const bool no_tray = core.no_tray;
    if (auto initialized = initialize_core(app, location, std::move(core)); !initialized)
        return initialized;

    secure_input::start_secure_input_monitor(*app);
    // The front end asks for the shortcuts as its page loads; a hidden start may never load it soon, so
    // they are registered here once onboarding is done (a later request only logs).
    if (stored.onboarding_completed)
        commands::initialize_shortcuts(*app);

    commands::OVERLAY_ENABLED.store(stored.overlay_style != settings::OverlayStyle::none);

    try {
        std::thread(log_engine_startup, app).detach();
    } catch (const std::exception & failure) {
        return std::unexpected(std::string("failed to spawn thread: ") + failure.what());
    }

    if (no_tray)
        systray::set_tray_visibility(*app, false);
    // The no_tray flag also counts in starts_hidden, so a run without the icon shows its window
    // even when a hidden start was asked for.
    if (!starts_hidden(stored, args))
        show_main_window(*app);
    return {};
}

} // namespace sonvera::app
