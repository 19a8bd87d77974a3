#pragma once
// The secure-input monitor: once a second it asks the probe whether Secure Event Input is on, names its
// holder when an episode begins, engages the fallback once the episode has lasted 3 seconds and takes it
// back when the episode ends.

#include <desktop/app.h>

#include <chrono>
#include <memory>

namespace sonvera::secure_input {

inline constexpr auto monitor_poll_interval = std::chrono::seconds(1);
inline constexpr auto sustained_threshold = std::chrono::seconds(3);

// One poll, as the monitor makes it at `now`.
void poll_secure_input(desktop::App & app, std::chrono::steady_clock::time_point now);

// The monitor thread's body: polls for as long as the application lives. The state must be managed.
void run_secure_input_monitor(std::weak_ptr<desktop::App> app);

// Installs a fresh `SecureInputState` and starts the monitor thread once (later calls do nothing).
void start_secure_input_monitor(desktop::App & app);

} // namespace sonvera::secure_input
