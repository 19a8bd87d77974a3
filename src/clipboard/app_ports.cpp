#include "clipboard/app_ports.h"

#include "settings/store.h"

namespace sonvera::clipboard {
namespace {

// The managed holder of the clipboard.
struct ApplicationClipboard {
    std::shared_ptr<pasteboard::Pasteboard> pasteboard;
};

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
    std::weak_ptr<desktop::App> weak = app.weak_from_this();
    auto made = pasteboard::gtk_pasteboard(pasteboard::MainThread{[weak](std::function<void()> work) {
                                                                      auto alive = weak.lock();
                                                                      if (!alive)
                                                                          return false;
                                                                      alive->post_to_main(std::move(work));
                                                                      return true;
                                                                  },
                                                                  [weak] {
                                                                      auto alive = weak.lock();
                                                                      return alive && alive->on_main_thread();
                                                                  }});
    // The first one made wins.
    return app.manage(std::make_shared<ApplicationClipboard>(ApplicationClipboard{std::move(made)}))
        ->pasteboard;
}

TextOutputPorts text_output_ports(desktop::App & app, PasteReporting reporting) {
    std::weak_ptr<desktop::App> weak = app.weak_from_this();
    TextOutputPorts ports;
    ports.get_settings = [weak]() -> std::expected<settings::AppSettings, std::string> {
        auto alive = weak.lock();
        auto env = alive ? alive->state<settings::SettingsEnvironment>() : nullptr;
        if (!env)
            return std::unexpected(std::string("the settings are not available"));
        return settings::get_settings(*env);
    };
    ports.run_on_main = application_main_thread(app);
    ports.clipboard = application_clipboard(app);
    ports.input_state = [weak]() -> std::shared_ptr<input::InputSimulatorState> {
        auto alive = weak.lock();
        return alive ? alive->state<input::InputSimulatorState>() : nullptr;
    };
    ports.emit_paste_error = [weak] {
        if (auto alive = weak.lock())
            alive->emit("paste-error", "null");
    };
    ports.reporting = std::move(reporting);
    ports.session = app.state<desktop_session::DesktopSession>();
    return ports;
}

} // namespace sonvera::clipboard
