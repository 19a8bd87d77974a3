#pragma once
// The key library as the application's shortcut implementation: one manager thread owns the
// HotkeyManager, maps its hotkeys to shortcut bindings and serves registration commands; other
// threads reach it only through TarvoKeysState. The state also carries the fields of hotkey recording
// (hotkeys/recording.h). Destroying the state stops and joins every thread it started.

#include "hotkeys/channel.h"
#include "hotkeys/key_event_listener.h"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace hotkeys {

// Called on the manager thread for every press and release of a registered binding.
using BindingDispatch =
    std::function<void(const std::string & binding_id, const std::string & hotkey_string, bool is_pressed)>;

using CommandReply = Sender<std::expected<void, std::string>>;

struct RegisterCommand {
    std::string binding_id;
    std::string hotkey_string;
    CommandReply reply;
};
struct UnregisterCommand {
    std::string binding_id;
    CommandReply reply;
};
struct ShutdownCommand {};
using ManagerCommand = std::variant<RegisterCommand, UnregisterCommand, ShutdownCommand>;

// The body of the manager thread.
void run_tarvo_keys_manager(BindingDispatch dispatch, Receiver<ManagerCommand> commands);

class TarvoKeysState {
public:
    // Starts the manager thread; its hotkeys reach `dispatch`.
    static std::shared_ptr<TarvoKeysState> start(BindingDispatch dispatch);
    ~TarvoKeysState();
    TarvoKeysState(const TarvoKeysState &) = delete;
    TarvoKeysState & operator=(const TarvoKeysState &) = delete;

    // Registers a binding's key combination under its id; waits for the manager thread's answer.
    std::expected<void, std::string> register_binding(std::string_view binding_id,
                                                      std::string_view current_binding);
    std::expected<void, std::string> unregister_binding(std::string_view binding_id);

    // Hotkey recording (hotkeys/recording.h).
    std::mutex recording_listener_mutex;
    std::optional<KeyEventListener> recording_listener;
    std::mutex recording_binding_id_mutex;
    std::optional<std::string> recording_binding_id;
    std::atomic<bool> recording_active{false};
    std::shared_ptr<std::atomic<bool>> recording_loop_running = std::make_shared<std::atomic<bool>>(false);
    // Starts and stops of a recording, and its thread, which ends or stops are joined.
    std::mutex recording_control;
    std::uint64_t recording_session = 0;
    std::thread recording_thread;

private:
    TarvoKeysState() = default;
    std::mutex command_sender_mutex_;
    Sender<ManagerCommand> command_sender_;
    std::mutex manager_thread_mutex_;
    std::optional<std::thread> manager_thread_;
};

struct StartupBinding {
    std::string id;
    std::string current_binding;
};

// Starts a state, registers `bindings` through it (a failed binding is logged and skipped) and hands
// it to `install`. A state that `install` refuses (the application holds one already) is torn down
// at once on this thread, so its manager thread has ended when this returns.
void init_tarvo_keys_shortcuts(BindingDispatch dispatch, const std::vector<StartupBinding> & bindings,
                               const std::function<bool(std::shared_ptr<TarvoKeysState>)> & install);

} // namespace hotkeys
