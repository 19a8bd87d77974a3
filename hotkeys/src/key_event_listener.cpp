#include "hotkeys/key_event_listener.h"

#include "hotkeys/x11_keys.h"
#include "log.h"
#include "waker.h"
#include "x11_watch.h"

#include <poll.h>

#include <cerrno>
#include <string>

namespace hotkeys {

namespace {

constexpr std::uint8_t caps_lock_keycode = 66;

using Ready = std::expected<void, std::string>;

// Turns the raw events of the X server into KeyEvent records, as the listener thread sees them.
struct Tracker {
    Modifiers held;
    bool caps_lock_on = false;
    const BlockedHotkeys * blocked;
    const Sender<StampedKeyEvent> & events;
    std::uint64_t grab_generation = 0;

    // Sends the record of a key press or release; answers whether a grab that the press activates keeps
    // the key from the other clients. The answer is settled before the record goes out: the owner may
    // unregister the hotkey as soon as it learns of the press.
    bool key(std::uint8_t keycode, bool pressed) {
        if (auto bit = modifier_bit_of_x11_keycode(keycode)) {
            if (pressed)
                held.bits |= *bit;
            else
                held.bits &= ~*bit;
            return send(KeyEvent{held, std::nullopt, pressed, Modifiers{*bit}}, pressed);
        }
        if (keycode == caps_lock_keycode) {
            // Pressed when the lock turns on, released when it turns off.
            if (!pressed)
                return false;
            caps_lock_on = !caps_lock_on;
            return send(KeyEvent{held, Key::CapsLock, caps_lock_on, std::nullopt}, true);
        }
        if (auto k = key_from_x11_keycode(keycode))
            return send(KeyEvent{held, *k, pressed, std::nullopt}, pressed);
        return false;
    }

    void button(std::uint32_t number, bool pressed) {
        auto k = key_from_x11_button(number);
        if (!k)
            return;
        // A plain left or right click is no hotkey; it would only flood the channel.
        if ((*k == Key::MouseLeft || *k == Key::MouseRight) && held.empty())
            return;
        events.send(StampedKeyEvent{KeyEvent{held, *k, pressed, std::nullopt}, grab_generation});
    }

    bool send(const KeyEvent & event, bool physical_press) {
        bool withhold = physical_press && should_block(blocked, event.modifiers, event.key);
        events.send(StampedKeyEvent{event, grab_generation});
        return withhold;
    }
};

void run_listener(Sender<Ready> ready, Sender<StampedKeyEvent> events,
                  std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<BlockedHotkeys> blocked,
                  std::shared_ptr<Waker> waker) {
    auto opened = X11Watch::open();
    if (!opened) {
        ready.send(std::unexpected(opened.error()));
        return;
    }
    auto & watch = **opened;
    Tracker tracker{watch.initial_modifiers(), watch.caps_lock_on(), blocked.get(), events};
    X11Watch::Handlers handlers{
        .key = [&](std::uint8_t keycode, bool pressed) { return tracker.key(keycode, pressed); },
        .button = [&](std::uint32_t number, bool pressed) { tracker.button(number, pressed); },
    };
    auto apply_grabs = [&] {
        if (!blocked)
            return;
        auto generation = blocked->generation();
        if (generation == tracker.grab_generation)
            return;
        for (auto & name : watch.set_grabs(blocked->snapshot()))
            hotkeys_log().warn("Another application holds {}: its key events also reach that application",
                               name);
        // What the server sent before the grabs took effect has been read during their round trips;
        // it goes out with the earlier generation, and everything read from now on with this one.
        watch.dispatch_queued(handlers);
        tracker.grab_generation = generation;
        blocked->mark_applied(generation);
    };
    if (blocked)
        blocked->attach(waker);
    apply_grabs();
    ready.send(Ready{});
    ready.reset();

    while (running->load()) {
        pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {waker->fd(), POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN)
            waker->drain();
        watch.dispatch(handlers);
        if (watch.broken())
            break; // the X server went away: no more records
        apply_grabs();
    }
    if (blocked)
        blocked->detach();
}

} // namespace

std::expected<KeyEventListener, HotkeyError>
KeyEventListener::create(std::shared_ptr<BlockedHotkeys> blocked) {
    KeyEventListener listener;
    auto [event_sender, event_receiver] = make_channel<StampedKeyEvent>();
    auto [ready_sender, ready_receiver] = make_channel<Ready>();
    listener.events_ = std::move(event_receiver);
    listener.running_ = std::make_shared<std::atomic<bool>>(true);
    listener.blocked_ = blocked;
    listener.stop_ = std::make_shared<Waker>();
    if (!listener.stop_->valid())
        return std::unexpected(
            HotkeyError{HotkeyError::Kind::EventTapCreation, "cannot create a wake-up descriptor"});
    listener.thread_ = std::thread(run_listener, std::move(ready_sender), std::move(event_sender),
                                   listener.running_, std::move(blocked), listener.stop_);
    auto ready = ready_receiver.recv();
    if (!ready || !*ready) {
        listener.running_->store(false);
        listener.stop_->wake();
        listener.thread_.join();
        return std::unexpected(
            HotkeyError{HotkeyError::Kind::EventTapCreation,
                        ready ? ready->error() : "Event tap thread terminated unexpectedly"});
    }
    return listener;
}

KeyEventListener::KeyEventListener(KeyEventListener &&) noexcept = default;

KeyEventListener & KeyEventListener::operator=(KeyEventListener && other) noexcept {
    if (this != &other) {
        stop();
        events_ = std::move(other.events_);
        running_ = std::move(other.running_);
        thread_ = std::move(other.thread_);
        blocked_ = std::move(other.blocked_);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

KeyEventListener::~KeyEventListener() {
    stop();
}

void KeyEventListener::stop() {
    if (running_)
        running_->store(false);
    if (stop_)
        stop_->wake();
    if (thread_.joinable())
        thread_.join();
    events_.reset(); // records still queued are dropped
    running_.reset();
    blocked_.reset();
    stop_.reset();
}

std::optional<KeyEvent> KeyEventListener::try_recv() const {
    if (auto stamped = events_.try_recv())
        return stamped->event;
    return std::nullopt;
}

} // namespace hotkeys
