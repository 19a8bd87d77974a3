/*
 * Connects the text output to a running `desktop::App` by filling a `TextOutputPorts` with
 * callbacks and shared objects. The two pasteboards are created on first request and kept in the
 * application's managed state, so later calls share them. The callbacks made here hold weak
 * pointers and lock them at each call: once the application is gone they return an error, false or
 * null, or do nothing, instead of keeping it alive. For `weak_from_this` to work, the `App` must
 * be owned by a shared pointer.
 */
#include "clipboard/app_ports.h"

#include "settings/store.h"

namespace sonvera::clipboard {
namespace {

// The managed holders of the two selections.
struct ApplicationClipboard {
    std::shared_ptr<pasteboard::Pasteboard> pasteboard;
};
// State is looked up by type, so the two selections need distinct holder types although both wrap
// the same kind of pointer.
struct ApplicationPrimarySelection {
    std::shared_ptr<pasteboard::Pasteboard> pasteboard;
};

std::shared_ptr<pasteboard::Pasteboard> make_pasteboard(desktop::App & app, pasteboard::Selection selection) {
    // The pasteboard ends up in the application's own state; a shared pointer captured here could
    // form a cycle that keeps both alive.
    std::weak_ptr<desktop::App> weak = app.weak_from_this();
    return pasteboard::gtk_pasteboard(pasteboard::MainThread{[weak](std::function<void()> work) {
                                                                 auto alive = weak.lock();
                                                                 if (!alive)
                                                                     return false;
                                                                 alive->post_to_main(std::move(work));
                                                                 return true;
                                                             },
                                                             [weak] {
                                                                 auto alive = weak.lock();
                                                                 return alive && alive->on_main_thread();
                                                             }},
                                      selection);
}

} // namespace

input::MainDispatch application_main_thread(desktop::App & app) {
    return [weak = app.weak_from_this()](std::function<void()> work) -> std::expected<void, std::string> {
        auto alive = weak.lock();
        if (!alive)
            return std::unexpected(std::string("the application has ended"));
        alive->post_to_main(std::move(work));
        return {};
    };
}

std::shared_ptr<pasteboard::Pasteboard> application_clipboard(desktop::App & app) {
    if (auto existing = app.state<ApplicationClipboard>())
        return existing->pasteboard;
    // `manage` may hand back a holder that was stored meanwhile, so the result is taken from its
    // return value and not from `made`.
    auto made = make_pasteboard(app, pasteboard::Selection::clipboard);
    // The first one made wins.
    return app.manage(std::make_shared<ApplicationClipboard>(ApplicationClipboard{std::move(made)}))
        ->pasteboard;
}

std::shared_ptr<pasteboard::Pasteboard> application_primary_selection(desktop::App & app) {
    if (auto existing = app.state<ApplicationPrimarySelection>())
        return existing->pasteboard;
    auto made = make_pasteboard(app, pasteboard::Selection::primary);
    return app
        .manage(std::make_shared<ApplicationPrimarySelection>(ApplicationPrimarySelection{std::move(made)}))
        ->pasteboard;
}

TextOutputPorts text_output_ports(desktop::App & app, PasteReporting reporting) {
    std::weak_ptr<desktop::App> weak = app.weak_from_this();
    TextOutputPorts ports;
    // The settings environment is looked up at each call, so one that is registered after the
    // ports are built is still found.
    ports.get_settings = [weak]() -> std::expected<settings::AppSettings, std::string> {
        auto alive = weak.lock();
        auto env = alive ? alive->state<settings::SettingsEnvironment>() : nullptr;
        if (!env)
            return std::unexpected(std::string("the settings are not available"));
        return settings::get_settings(*env);
    };
    ports.run_on_main = application_main_thread(app);
    ports.clipboard = application_clipboard(app);
    ports.primary = application_primary_selection(app);
    ports.input_state = [weak]() -> std::shared_ptr<input::InputSimulatorState> {
        auto alive = weak.lock();
        return alive ? alive->state<input::InputSimulatorState>() : nullptr;
    };
    ports.emit_paste_error = [weak] {
        if (auto alive = weak.lock())
            alive->emit("paste-error", "null");
    };
    ports.reporting = std::move(reporting);
    ports.front_window = front_window_class;
    // Unlike the settings and the input state, these two are read once, so they must be in the
    // managed state before this function runs for the ports to carry them.
    ports.session = app.state<desktop_session::DesktopSession>();
    ports.remote_desktop = app.state<portal_keyboard::RemoteDesktopRoad>();
    return ports;
}

} // namespace sonvera::clipboard
