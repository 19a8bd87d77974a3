/*
 * Connects named bindings to hotkeys through one manager thread that owns the HotkeyManager and
 * the lookup tables. Other threads queue commands, each carrying its own reply channel, and block
 * until the manager thread answers. Between commands that thread drains hotkey events, translates
 * their ids back to bindings and calls dispatch. TarvoKeysState holds the sending end and the
 * thread, and its destructor shuts down both these and the key recording.
 */
#include "hotkeys/key_library.h"

#include "hotkeys/hotkey_manager.h"
#include "log.h"

#include <chrono>
#include <unordered_map>

namespace hotkeys {

namespace {

// Upper bound on one wait for a command before the loop looks at the hotkey events again.
constexpr auto command_wait = std::chrono::milliseconds(10);

// Local to the manager thread, so it needs no lock.
struct Tables {
    std::unordered_map<std::string, HotkeyId> binding_to_id;
    // Maps to the binding id and the hotkey text as it was passed in, which dispatch receives
    // unchanged.
    std::unordered_map<HotkeyId, std::pair<std::string, std::string>> id_to_binding;
};

// The tables change only after both parsing and registration have succeeded, so a failed command
// leaves them as they were.
std::expected<void, std::string> serve(HotkeyManager & manager, Tables & tables,
                                       const RegisterCommand & command) {
    auto hotkey = parse_hotkey(command.hotkey_string);
    if (!hotkey)
        return std::unexpected("Failed to parse hotkey '" + command.hotkey_string +
                               "': " + hotkey.error().message());
    auto id = manager.register_hotkey(*hotkey);
    if (!id)
        return std::unexpected("Failed to register hotkey: " + id.error().message());
    tables.binding_to_id[command.binding_id] = *id;
    tables.id_to_binding[*id] = {command.binding_id, command.hotkey_string};
    hotkeys_log().debug("Registered tarvo-keys shortcut: {} -> {}", command.binding_id, display(*hotkey));
    return {};
}

std::expected<void, std::string> serve(HotkeyManager & manager, Tables & tables,
                                       const UnregisterCommand & command) {
    auto it = tables.binding_to_id.find(command.binding_id);
    // An unknown binding counts as success, so unregistering the same binding twice does no harm.
    if (it == tables.binding_to_id.end())
        return {};
    auto id = it->second;
    tables.binding_to_id.erase(it);
    if (auto done = manager.unregister(id); !done)
        return std::unexpected("Failed to unregister hotkey: " + done.error().message());
    tables.id_to_binding.erase(id);
    hotkeys_log().debug("Unregistered tarvo-keys shortcut: {}", command.binding_id);
    return {};
}

// The mutex covers only the send. Waiting for the answer under it would hold up all other callers
// for as long as the manager thread needs, which can include the wait for a key grab.
std::expected<void, std::string> ask(std::mutex & mutex, const Sender<ManagerCommand> & sender,
                                     ManagerCommand command, Receiver<std::expected<void, std::string>> reply,
                                     const char * send_failed, const char * receive_failed) {
    {
        std::lock_guard lock(mutex);
        if (!sender.send(std::move(command)))
            return std::unexpected(std::string(send_failed));
    }
    // Comes back empty when the reply sender is destroyed without an answer, for example if the
    // manager thread ends with the command still queued.
    auto answer = reply.recv();
    if (!answer)
        return std::unexpected(std::string(receive_failed));
    return *answer;
}

} // namespace

// Both dispatch and the commands run on this thread, so dispatch must not call register_binding or
// unregister_binding: it would wait for an answer that only its own thread can give.
void run_tarvo_keys_manager(BindingDispatch dispatch, Receiver<ManagerCommand> commands) {
    hotkeys_log().info("tarvo-keys manager thread started");
    // A hotkey event ends the wait for a command at once, so that its dispatch does not wait out the rest
    // of the 10 ms.
    auto manager = HotkeyManager::create([waker = commands.waker()] { waker.wake(); });
    if (!manager) {
        hotkeys_log().error("Failed to create HotkeyManager: {}", manager.error().message());
        // Returning destroys the command receiver, so callers get an error instead of waiting for
        // a thread that is gone.
        return;
    }
    Tables tables;
    for (;;) {
        // Draining events before taking a command lets a press that is already queued still reach
        // its binding before an unregister removes it.
        while (auto event = (*manager)->try_recv()) {
            auto it = tables.id_to_binding.find(event->id);
            // An event can outlast its binding in the channel; without an entry there is nothing
            // to dispatch it to.
            if (it == tables.id_to_binding.end())
                continue;
            bool pressed = event->state == HotkeyState::Pressed;
            hotkeys_log().debug("tarvo-keys event: binding={}, hotkey={}, state={}", it->second.first,
                                it->second.second, pressed ? "Pressed" : "Released");
            dispatch(it->second.first, it->second.second, pressed);
        }
        auto next = commands.recv_until(std::chrono::steady_clock::now() + command_wait);
        if (auto * status = std::get_if<RecvStatus>(&next)) {
            // A timeout or a wake-up, not an error: go back and drain the events.
            if (*status != RecvStatus::closed)
                continue;
            hotkeys_log().info("Command channel disconnected, shutting down");
            break;
        }
        auto & command = std::get<ManagerCommand>(next);
        if (std::holds_alternative<ShutdownCommand>(command)) {
            hotkeys_log().info("tarvo-keys manager thread shutting down");
            break;
        }
        if (auto * reg = std::get_if<RegisterCommand>(&command))
            reg->reply.send(serve(**manager, tables, *reg));
        else if (auto * unreg = std::get_if<UnregisterCommand>(&command))
            unreg->reply.send(serve(**manager, tables, *unreg));
    }
    hotkeys_log().info("tarvo-keys manager thread stopped");
}

// Returns without waiting for the HotkeyManager to be created; if that fails, it shows in the log
// and in failing register calls.
std::shared_ptr<TarvoKeysState> TarvoKeysState::start(BindingDispatch dispatch) {
    auto [sender, receiver] = make_channel<ManagerCommand>();
    auto state = std::shared_ptr<TarvoKeysState>(new TarvoKeysState());
    state->command_sender_ = std::move(sender);
    state->manager_thread_.emplace(run_tarvo_keys_manager, std::move(dispatch), std::move(receiver));
    return state;
}

TarvoKeysState::~TarvoKeysState() {
    // Both flags are cleared before any join, so that a recording thread can wind down while the
    // manager thread is being stopped.
    recording_loop_running->store(false);
    recording_active.store(false);
    {
        std::lock_guard lock(command_sender_mutex_);
        command_sender_.send(ShutdownCommand{});
    }
    {
        std::lock_guard lock(manager_thread_mutex_);
        if (manager_thread_ && manager_thread_->joinable())
            manager_thread_->join();
        manager_thread_.reset();
    }
    // A recording thread sees the cleared flag within one turn of its loop.
    std::thread recorder;
    {
        std::lock_guard lock(recording_control);
        // Moved out under the lock but joined after it is released; a recording thread that needs
        // recording_control to finish would otherwise never end.
        recorder = std::move(recording_thread);
    }
    if (recorder.joinable())
        recorder.join();
    command_sender_.reset();
    {
        std::lock_guard lock(recording_listener_mutex);
        recording_listener.reset(); // joins its listener thread
    }
}

std::expected<void, std::string> TarvoKeysState::register_binding(std::string_view binding_id,
                                                                  std::string_view current_binding) {
    auto [reply, answer] = make_channel<std::expected<void, std::string>>();
    return ask(command_sender_mutex_, command_sender_,
               RegisterCommand{std::string(binding_id), std::string(current_binding), std::move(reply)},
               std::move(answer), "Failed to send register command", "Failed to receive register response");
}

std::expected<void, std::string> TarvoKeysState::unregister_binding(std::string_view binding_id) {
    auto [reply, answer] = make_channel<std::expected<void, std::string>>();
    return ask(command_sender_mutex_, command_sender_,
               UnregisterCommand{std::string(binding_id), std::move(reply)}, std::move(answer),
               "Failed to send unregister command", "Failed to receive unregister response");
}

// A binding that fails is logged and the rest are still tried. Since the manager thread is already
// running, dispatch may be called before install is.
void init_tarvo_keys_shortcuts(BindingDispatch dispatch, const std::vector<StartupBinding> & bindings,
                               const std::function<bool(std::shared_ptr<TarvoKeysState>)> & install) {
    auto state = TarvoKeysState::start(std::move(dispatch));
    for (auto & binding : bindings)
        if (auto done = state->register_binding(binding.id, binding.current_binding); !done)
            hotkeys_log().error("Failed to register tarvo-keys shortcut {} during init: {}", binding.id,
                                done.error());
    install(std::move(state)); // a refused state is torn down here, when the last reference goes
    hotkeys_log().info("tarvo-keys shortcuts initialized");
}

} // namespace hotkeys
