#pragma once
// The shared state of the secure-input monitor and its fallback, the status record that the front end
// reads, and the probe that tells whether Secure Event Input is on. No such mode exists on X11: the
// probe of this platform always answers "off"; a different probe can be managed in its place.

#include "settings/records.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonvera::secure_input {

using Holder = std::pair<std::int32_t, std::string>; // process id, process name

struct FallbackState {
    std::vector<settings::ShortcutBinding> shadows;
    std::vector<std::string> covered_bindings;
    std::vector<std::string> degraded_bindings;
    std::vector<std::string> uncovered_bindings;
};

struct SecureInputState {
    std::mutex enabled_since_mutex;
    std::optional<std::chrono::steady_clock::time_point> enabled_since;
    std::mutex culprit_mutex;
    std::optional<Holder> culprit;
    std::mutex fallback_mutex;
    FallbackState fallback;
    std::mutex reconcile_lock;
    std::atomic<bool> enabled{false};
    std::atomic<bool> sustained{false};
    std::atomic<bool> recorder_blocked{false};
    std::atomic<bool> cancel_shortcut_active{false};
    std::atomic<bool> monitor_started{false};
};

struct SecureInputStatus {
    bool enabled = false;
    bool sustained = false;
    std::optional<std::int32_t> culprit_pid;
    std::optional<std::string> culprit_name;
    bool fallback_active = false;
    std::vector<std::string> covered_bindings;
    std::vector<std::string> degraded_bindings;
    std::vector<std::string> uncovered_bindings;
    bool recorder_blocked = false;
};

// Whether Secure Event Input is on, and who holds it.
struct SecureInputProbe {
    std::function<bool()> is_enabled;
    std::function<std::optional<Holder>()> find_holder;
};
// This platform's probe: never on; the holder lookup of the system's tools.
SecureInputProbe system_probe();

} // namespace sonvera::secure_input
