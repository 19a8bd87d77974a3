/*
 * Connects the key library's shortcut recorder to the application. The hooks let the library ask
 * for the current implementation, ask whether secure input forbids recording, and suspend or
 * resume the shortcuts. Starting first goes through the two refusals that need no window, and only
 * then obtains the settings window that receives the keys.
 */
#include "commands/shortcut_table/recording_commands.h"

#include "secure_input/log.h"
#include "secure_input/status.h"
#include "shortcut/registration.h"
#include "shortcut/settings_access.h"
#include "tray/tray_state.h"

#include <hotkeys/desktop_settings_window.h>

namespace sonvera::commands {
namespace {

// The settings window as the receiver of recorded keys, watched once per application.
struct RecordingWindowHolder {
    std::shared_ptr<hotkeys::RecordingWindow> window;
};

// The first successful call creates the watch and hands it to the application; later calls find it
// there. A failed watch is not remembered, so the next attempt tries again.
std::expected<std::shared_ptr<hotkeys::RecordingWindow>, std::string> settings_window(desktop::App & app) {
    if (auto held = app.state<RecordingWindowHolder>())
        return held->window;
    auto watched = hotkeys::DesktopSettingsWindow::watch(app.shared_from_this(), settings_window_label);
    if (!watched)
        return std::unexpected(watched.error());
    return app.manage(std::make_shared<RecordingWindowHolder>(RecordingWindowHolder{*watched}))->window;
}

} // namespace

bool refuse_recording_under_secure_input(desktop::App & app) {
    if (!secure_input::probe_of(app).is_enabled())
        return false;
    auto state = secure_input::secure_input_state(app);
    // exchange returns the old value, so only the attempt that turns the flag from false to true
    // logs, updates the tray and emits the event. Further attempts are refused silently while the
    // flag stays set.
    if (state && !state->recorder_blocked.exchange(true)) {
        secure_input::secure_input_log().warn(
            "SecureInput: shortcut recording attempt blocked — surfacing warning");
        systray::sync_tray(app);
        secure_input::emit_secure_input_changed(app);
    }
    return true;
}

hotkeys::RecordingHooks recording_hooks(desktop::App & app,
                                        std::shared_ptr<hotkeys::RecordingWindow> window) {
    // The hooks hold the application weakly, so keeping them does not prolong its life. Once it is
    // gone, the two questions answer false and the two actions do nothing.
    auto weak = std::weak_ptr<desktop::App>(app.shared_from_this());
    hotkeys::RecordingHooks hooks;
    hooks.key_library_selected = [weak] {
        auto alive = weak.lock();
        // A vanished application becomes an error value, so it shares the path of unreadable
        // settings: the key library counts as not selected.
        auto record = alive ? shortcut::current_settings(*alive) : std::unexpected(std::string());
        return record && record->keyboard_implementation == settings::KeyboardImplementation::tarvo_keys;
    };
    // More than a question: asking it can raise the warning and refresh the tray.
    hooks.secure_input_refuses = [weak] {
        auto alive = weak.lock();
        return alive && refuse_recording_under_secure_input(*alive);
    };
    hooks.suspend_all_shortcuts = [weak] {
        if (auto alive = weak.lock())
            shortcut::suspend_all_shortcuts(*alive);
    };
    hooks.resume_all_shortcuts = [weak] {
        if (auto alive = weak.lock())
            shortcut::resume_all_shortcuts(*alive);
    };
    hooks.window = std::move(window);
    return hooks;
}

std::expected<void, std::string> start_tarvo_keys_recording(desktop::App & app,
                                                            const std::string & binding_id) {
    // Built without a window so the checks below can use the same hooks the library will get; the
    // window is filled in once they pass.
    auto hooks = recording_hooks(app, nullptr);
    // The refusals that need no window come first, in the library's own order.
    if (!hooks.key_library_selected())
        return std::unexpected(std::string("tarvo-keys is not the active keyboard implementation"));
    if (hooks.secure_input_refuses())
        return std::unexpected(std::string("secure-input-active"));
    auto window = settings_window(app);
    if (!window)
        return std::unexpected("The settings window cannot receive recorded keys: " + window.error());
    hooks.window = *window;
    // The temporary shared pointer lives to the end of this full expression, which keeps the state
    // alive during the call. The raw pointer is null when the key library has no state.
    return hotkeys::start_tarvo_keys_recording(hooks, app.state<hotkeys::TarvoKeysState>().get(), binding_id);
}

std::expected<void, std::string> stop_tarvo_keys_recording(desktop::App & app) {
    // Stopping passes no window and does not look for one, so it works even if the settings window
    // was never watched.
    return hotkeys::stop_tarvo_keys_recording(recording_hooks(app, nullptr),
                                              app.state<hotkeys::TarvoKeysState>().get());
}

} // namespace sonvera::commands
