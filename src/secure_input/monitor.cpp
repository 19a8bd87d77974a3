/*
 * Turns the probe's on/off answer into episodes and drives the fallback from them. Each poll
 * compares the answer with the previous one: a rise records the holder and the start time, enough
 * elapsed time marks the episode as sustained, and a fall clears all of it. The sustained flag is
 * changed before reconciling, because the reconcile run reads it to decide between registering and
 * removing shadows.
 */
#include "secure_input/monitor.h"

#include "secure_input/fallback.h"
#include "secure_input/log.h"
#include "secure_input/status.h"
#include "tray/tray_state.h"

#include <thread>

namespace sonvera::secure_input {

namespace {

void announce(desktop::App & app) {
    systray::sync_tray(app);
    emit_secure_input_changed(app);
}

} // namespace

void poll_secure_input(desktop::App & app, std::chrono::steady_clock::time_point now) {
    auto state = secure_input_state(app);
    if (!state)
        return;
    auto probe = probe_of(app);
    const bool on = probe.is_enabled();
    // The exchange stores the new answer and yields the old one, so the holder lookup, which runs
    // external tools, happens once per episode and not at each poll.
    const bool was_enabled = state->enabled.exchange(on);
    if (on) {
        if (!was_enabled) {
            auto holder = probe.find_holder();
            if (holder)
                secure_input_log().info("SecureInput ENABLED (held by pid {} '{}')", holder->first,
                                        holder->second);
            else
                secure_input_log().info("SecureInput ENABLED (no visible holder)");
            {
                std::lock_guard lock(state->enabled_since_mutex);
                state->enabled_since = now;
            }
            std::lock_guard lock(state->culprit_mutex);
            state->culprit = holder;
        }
        if (state->sustained.load())
            return;
        std::optional<std::chrono::steady_clock::time_point> since;
        {
            std::lock_guard lock(state->enabled_since_mutex);
            since = state->enabled_since;
        }
        // With polls at 0, 1, 2 and 3 seconds the first three stop here; at the fourth, 3 seconds
        // are no longer below the threshold.
        if (!since || now < *since || now - *since < sustained_threshold)
            return;
        secure_input_log().warn("SecureInput held for {}s — keyed shortcuts are blocked; activating fallback",
                                sustained_threshold.count());
        state->sustained.store(true);
        reconcile_secure_input_fallback(app);
        return;
    }
    const bool was_blocked = state->recorder_blocked.exchange(false);
    if (was_enabled) {
        secure_input_log().info("SecureInput DISABLED");
        {
            std::lock_guard lock(state->enabled_since_mutex);
            state->enabled_since.reset();
        }
        {
            std::lock_guard lock(state->culprit_mutex);
            state->culprit.reset();
        }
        // Reconciling refreshes the tray and emits the event itself, so announce is needed just
        // for an episode that never became sustained.
        if (state->sustained.exchange(false))
            reconcile_secure_input_fallback(app);
        else
            announce(app);
        return;
    }
    // Reached when the previous poll was off as well: whatever flag was still set is cleared, and
    // a quiet poll announces nothing.
    if (state->sustained.exchange(false))
        reconcile_secure_input_fallback(app);
    else if (was_blocked)
        announce(app);
}

void run_secure_input_monitor(std::weak_ptr<desktop::App> app) {
    secure_input_log().info("secure-input monitor started");
    for (;;) {
        std::this_thread::sleep_for(monitor_poll_interval); // resumes by itself after a signal
        // The strong reference lasts for one poll and is dropped before the next sleep, so the
        // thread doesn't keep the application alive while it waits.
        auto alive = app.lock();
        if (!alive)
            return;
        poll_secure_input(*alive, std::chrono::steady_clock::now());
    }
}

void start_secure_input_monitor(desktop::App & app) {
    auto state = app.manage(std::make_shared<SecureInputState>());
    if (state->monitor_started.exchange(true))
        return;
    std::thread(run_secure_input_monitor, std::weak_ptr<desktop::App>(app.shared_from_this())).detach();
}

} // namespace sonvera::secure_input
