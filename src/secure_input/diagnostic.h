#pragma once
// The keyboard diagnostic: listens to the key library's raw key events for a bounded time, without
// consuming any, and counts them by kind together with the Secure Event Input state.

#include "secure_input/state.h"
#include "json/value.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace sonvera::secure_input {

struct KeyboardDiagnosticReport {
    bool secure_input_enabled = false;
    std::optional<std::int32_t> culprit_pid;
    std::optional<std::string> culprit_name;
    std::uint32_t key_down = 0;
    std::uint32_t key_up = 0;
    std::uint32_t flags_changed = 0;
    std::uint32_t mouse = 0;
    std::uint32_t duration_ms = 0;
};
json::Value to_json(const KeyboardDiagnosticReport & report);

// 10 seconds when absent, else clamped to 3..30.
std::chrono::seconds diagnostic_duration(std::optional<std::uint32_t> duration_secs);

// Called once the listener is up; tests type their keys from here.
using ListeningHook = std::function<void()>;
std::expected<KeyboardDiagnosticReport, std::string>
run_keyboard_diagnostic_blocking(const SecureInputProbe & probe, std::chrono::seconds duration,
                                 const ListeningHook & listening = {});

} // namespace sonvera::secure_input
