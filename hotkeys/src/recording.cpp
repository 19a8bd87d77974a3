/*
 * Runs a key recording for a settings window. start_tarvo_keys_recording suspends the shortcuts,
 * opens a KeyEventListener and starts a thread that polls it, turns each KeyEvent into a
 * TarvoKeysEvent and sends that to the window. The recording ends through
 * stop_tarvo_keys_recording, or by itself on the time limit or a changed page, and either way the
 * shortcuts are resumed. The state is shared under three mutexes: recording_control is taken
 * first, and the listener and binding id mutexes are taken inside it or alone.
 */
#include "hotkeys/recording.h"

#include "log.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace hotkeys {

namespace {

constexpr auto idle_sleep = std::chrono::milliseconds(10);

// Changes only ASCII A to Z, independent of the locale; other bytes, such as those of UTF-8
// sequences, pass through as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto & c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Ends a recording whose window went away or whose time ran out, unless a stop came first.
void end_by_itself(TarvoKeysState & state, const RecordingHooks & hooks, std::uint64_t session,
                   const char * reason) {
    {
        // The check and the teardown share one hold of this lock, so no start or stop can come
        // between them. A session number other than the caller's means that a newer recording owns
        // the state, which must then stay untouched.
        std::lock_guard control(state.recording_control);
        if (state.recording_session != session || !state.recording_active.load())
            return;
        state.recording_active.store(false);
        state.recording_loop_running->store(false);
        {
            std::lock_guard lock(state.recording_listener_mutex);
            state.recording_listener.reset();
        }
        std::lock_guard lock(state.recording_binding_id_mutex);
        state.recording_binding_id.reset();
    }
    hotkeys_log().debug("Stopped tarvo-keys recording mode: {}", reason);
    // Reached only if this call did the teardown; a stop that came first resumes the shortcuts
    // itself.
    hooks.resume_all_shortcuts();
}

// The thread's body. It has its own copy of the hooks, since the caller's may be gone after start
// returns, while the state is a reference and must outlive the thread.
void emit_tarvo_keys_event(TarvoKeysState & state, RecordingHooks hooks, std::uint64_t session,
                           std::optional<std::uint64_t> page) {
    auto running = state.recording_loop_running;
    // Fixed once for the whole recording, so key events do not extend it; the steady clock ignores
    // changes of the system time.
    auto deadline = std::chrono::steady_clock::now() + hooks.time_limit;
    while (running->load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            end_by_itself(state, hooks, session, "time limit reached");
            break;
        }
        // The page is the one start read from the window. If there was none, the recording ends on
        // the first pass.
        if (!page || hooks.window->page() != page) {
            end_by_itself(state, hooks, session, "the settings window closed or reloaded");
            break;
        }
        std::optional<KeyEvent> event;
        {
            // Held only for the poll, so that a stop can reset the listener between two passes. A
            // listener already reset counts as no event.
            std::lock_guard lock(state.recording_listener_mutex);
            if (state.recording_listener)
                event = state.recording_listener->try_recv();
        }
        // Only an empty queue sleeps; queued events are sent back to back, with the deadline and
        // page checked again before each.
        if (!event) {
            std::this_thread::sleep_for(idle_sleep);
            continue;
        }
        if (auto sent = hooks.window->send(tarvo_keys_event(*event)); !sent)
            hotkeys_log().error("Failed to emit key event: {}", sent.error());
    }
    hotkeys_log().debug("Recording loop ended");
}

} // namespace

// The names come out in this fixed order, whatever order the keys were pressed in. An event of
// modifiers alone leaves the key empty.
TarvoKeysEvent tarvo_keys_event(const KeyEvent & event) {
    TarvoKeysEvent out;
    auto bits = event.modifiers;
    if (bits.contains(Modifiers::CTRL))
        out.modifiers.emplace_back("ctrl");
    if (bits.contains(Modifiers::OPT))
        out.modifiers.emplace_back("option");
    if (bits.contains(Modifiers::SHIFT))
        out.modifiers.emplace_back("shift");
    if (bits.contains(Modifiers::CMD))
        out.modifiers.emplace_back("command");
    if (bits.contains(Modifiers::FN))
        out.modifiers.emplace_back("fn");
    if (event.key)
        out.key = lower(display(*event.key));
    out.is_key_down = event.is_key_down;
    out.hotkey_string = Hotkey{event.modifiers, event.key}.to_hotkey_string();
    return out;
}

std::string to_json(const TarvoKeysEvent & event) {
    nlohmann::ordered_json json;
    json["modifiers"] = event.modifiers;
    // A missing key is written as null, so the field is present in either case.
    json["key"] = event.key ? nlohmann::ordered_json(*event.key) : nlohmann::ordered_json(nullptr);
    json["is_key_down"] = event.is_key_down;
    json["hotkey_string"] = event.hotkey_string;
    return json.dump();
}

std::expected<void, std::string> start_tarvo_keys_recording(const RecordingHooks & hooks,
                                                            TarvoKeysState * state,
                                                            const std::string & binding_id) {
    if (!hooks.key_library_selected())
        return std::unexpected(std::string("tarvo-keys is not the active keyboard implementation"));
    if (hooks.secure_input_refuses && hooks.secure_input_refuses())
        return std::unexpected(std::string("secure-input-active"));
    if (!state)
        return std::unexpected(std::string("TarvoKeysState not initialized"));
    // The thread of an earlier recording that has ended is joined first.
    std::thread finished;
    {
        // Only the move happens under the lock. The old thread may still need the lock in
        // end_by_itself, and joining it first lets its resume of the shortcuts finish before the
        // suspension below.
        std::lock_guard control(state->recording_control);
        if (!state->recording_active.load())
            finished = std::move(state->recording_thread);
    }
    if (finished.joinable())
        finished.join();

    // Each error return after this point resumes the shortcuts before it leaves.
    hooks.suspend_all_shortcuts();
    std::lock_guard control(state->recording_control);
    if (state->recording_active.load()) {
        hooks.resume_all_shortcuts();
        return std::unexpected(std::string("Already recording"));
    }
    auto listener = KeyEventListener::create();
    if (!listener) {
        hooks.resume_all_shortcuts();
        return std::unexpected("Failed to create keyboard listener: " + listener.error().message());
    }
    {
        std::lock_guard lock(state->recording_listener_mutex);
        state->recording_listener = std::move(*listener);
    }
    {
        std::lock_guard lock(state->recording_binding_id_mutex);
        state->recording_binding_id = binding_id;
    }
    auto page = hooks.window->page();
    // Both flags are set before the thread exists, since its loop would end at once on a false
    // running flag.
    state->recording_active.store(true);
    state->recording_loop_running->store(true);
    auto session = ++state->recording_session;
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (state->recording_thread.joinable())
        state->recording_thread.join(); // ended by itself between the join above and here
    state->recording_thread = std::thread(emit_tarvo_keys_event, std::ref(*state), hooks, session, page);
    hotkeys_log().debug("Started tarvo-keys recording mode");
    return {};
}

// With no recording running, this takes the same steps, resumes the shortcuts and succeeds.
std::expected<void, std::string> stop_tarvo_keys_recording(const RecordingHooks & hooks,
                                                           TarvoKeysState * state) {
    if (!hooks.key_library_selected())
        return std::unexpected(std::string("tarvo-keys is not the active keyboard implementation"));
    if (!state)
        return std::unexpected(std::string("TarvoKeysState not initialized"));
    std::thread recorder;
    {
        std::lock_guard control(state->recording_control);
        state->recording_active.store(false);
        state->recording_loop_running->store(false);
        {
            std::lock_guard lock(state->recording_listener_mutex);
            state->recording_listener.reset(); // its thread has ended and its queued events are gone
        }
        {
            std::lock_guard lock(state->recording_binding_id_mutex);
            state->recording_binding_id.reset();
        }
        // Moved out here and joined after the lock is released: the thread may be waiting for
        // recording_control in end_by_itself, and a join under the lock would then never return.
        recorder = std::move(state->recording_thread);
    }
    if (recorder.joinable())
        recorder.join();
    hotkeys_log().debug("Stopped tarvo-keys recording mode");
    hooks.resume_all_shortcuts();
    return {};
}

} // namespace hotkeys
