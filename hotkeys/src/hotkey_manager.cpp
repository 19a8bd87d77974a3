/*
 * Turns stamped key records from a KeyEventListener into Pressed and Released events for the
 * registered hotkeys. A worker thread matches each record against a registry that it shares, under
 * one mutex, with the register and unregister calls, and puts the results in a channel that
 * try_recv reads. Registering also adds the combination to the blocked set, whose generation
 * number ties a hotkey to the moment its grab took effect.
 */
#include "hotkeys/hotkey_manager.h"

#include <chrono>

namespace hotkeys {

namespace {

constexpr auto receive_wait = std::chrono::milliseconds(100);
constexpr auto grab_wait = std::chrono::milliseconds(1000);

void process_hotkey_events(KeyEventListener listener, Sender<HotkeyEvent> events,
                           std::shared_ptr<std::mutex> mutex, std::shared_ptr<HotkeyRegistry> registry,
                           std::shared_ptr<std::atomic<bool>> running, std::function<void()> on_events) {
    while (running->load()) {
        // The timeout bounds how long a cleared running flag can go unnoticed while no keys
        // arrive.
        auto next = listener.events().recv_until(std::chrono::steady_clock::now() + receive_wait);
        if (auto * status = std::get_if<RecvStatus>(&next)) {
            if (*status == RecvStatus::closed)
                break;
            continue;
        }
        auto & record = std::get<StampedKeyEvent>(next);
        std::lock_guard lock(*mutex);
        bool receiver_gone = false;
        const auto matched = match_key_event(*registry, record.event, record.grab_generation);
        for (auto & event : matched)
            if (!events.send(event))
                receiver_gone = true;
        if (receiver_gone)
            break;
        // The registry mutex is still held here, so on_events must not call register_hotkey or
        // unregister, which lock the same non-recursive mutex.
        if (!matched.empty() && on_events)
            on_events();
    }
}

} // namespace

// The caller must hold the registry mutex. The first pass only reads the active set and the second
// updates it; a hotkey that is already active yields no further Pressed, so key repeat counts as
// one press.
std::vector<HotkeyEvent> match_key_event(HotkeyRegistry & registry, const KeyEvent & event,
                                         std::uint64_t grab_generation) {
    auto grabbed_by_then = [&](HotkeyId id) {
        auto it = registry.grab_generation.find(id);
        // With a hotkey registered at generation 5, a press stamped 4 is ignored and one stamped 5
        // counts.
        return it == registry.grab_generation.end() || it->second <= grab_generation;
    };
    std::vector<HotkeyEvent> out;
    for (auto & [id, hotkey] : registry.registered) {
        bool active = registry.active.contains(id);
        if (event.is_key_down) {
            if (!active && hotkey.key == event.key && Modifiers::matches(hotkey.modifiers, event.modifiers) &&
                grabbed_by_then(id))
                out.push_back({id, HotkeyState::Pressed});
        } else if (active) {
            // A record without a key is a modifier change. For Ctrl+K, letting go of Ctrl first
            // already gives Released, and the later release of K finds the hotkey inactive.
            bool released =
                event.key ? hotkey.key == event.key : !Modifiers::matches(hotkey.modifiers, event.modifiers);
            if (released)
                out.push_back({id, HotkeyState::Released});
        }
    }
    for (auto & e : out) {
        if (e.state == HotkeyState::Pressed)
            registry.active.insert(e.id);
        else
            registry.active.erase(e.id);
    }
    return out;
}

std::expected<std::unique_ptr<HotkeyManager>, HotkeyError>
HotkeyManager::create(std::function<void()> on_events) {
    auto blocked = std::make_shared<BlockedHotkeys>();
    auto listener = KeyEventListener::create(blocked);
    if (!listener)
        return std::unexpected(listener.error());
    auto manager = std::unique_ptr<HotkeyManager>(new HotkeyManager());
    auto [sender, receiver] = make_channel<HotkeyEvent>();
    manager->events_ = std::move(receiver);
    manager->registry_mutex_ = std::make_shared<std::mutex>();
    manager->registry_ = std::make_shared<HotkeyRegistry>();
    manager->blocked_ = std::move(blocked);
    manager->running_ = std::make_shared<std::atomic<bool>>(true);
    manager->thread_ =
        std::thread(process_hotkey_events, std::move(*listener), std::move(sender), manager->registry_mutex_,
                    manager->registry_, manager->running_, std::move(on_events));
    return manager;
}

HotkeyManager::~HotkeyManager() {
    // The worker sees this within about 100 ms and, as it returns, destroys the listener it owns,
    // which joins the listener thread as well.
    running_->store(false);
    if (thread_.joinable())
        thread_.join();
}

std::expected<HotkeyId, HotkeyError> HotkeyManager::register_hotkey(const Hotkey & hotkey) {
    if (hotkey.modifiers.bits & Modifiers::FN)
        return std::unexpected(HotkeyError{HotkeyError::Kind::Platform, "the Fn key does not exist on X11"});
    HotkeyId id;
    {
        std::lock_guard lock(*registry_mutex_);
        for (auto & [existing, registered] : registry_->registered)
            if (registered == hotkey)
                return std::unexpected(HotkeyError{HotkeyError::Kind::AlreadyRegistered,
                                                   display(hotkey) + " (id: " + debug_id(existing) + ")"});
        id = registry_->next_id++;
        registry_->registered.emplace(id, hotkey);
        blocked_->insert(hotkey);
        // Read after the insert, so that the stamp covers this hotkey's own grab.
        registry_->grab_generation[id] = blocked_->generation();
    }
    // Waits outside the registry lock so that the worker can go on matching; the id is returned
    // even if the second runs out.
    blocked_->wait_applied(grab_wait);
    return id;
}

std::expected<void, HotkeyError> HotkeyManager::unregister(HotkeyId id) {
    {
        std::lock_guard lock(*registry_mutex_);
        auto it = registry_->registered.find(id);
        if (it == registry_->registered.end())
            return std::unexpected(HotkeyError{HotkeyError::Kind::HotkeyNotFound, {}, id});
        // Must precede the erase from registered, which invalidates the iterator read here.
        blocked_->erase(it->second);
        registry_->registered.erase(it);
        registry_->grab_generation.erase(id);
    }
    // Once this returns the key grab is gone, so that another client (or the global-shortcut service of
    // the same application) can take the combination at once.
    blocked_->wait_applied(grab_wait);
    return {};
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() const {
    return events_.try_recv();
}

} // namespace hotkeys
