#include "secure_input/diagnostic.h"

#include "secure_input/fallback.h"
#include "secure_input/log.h"

#include <hotkeys/key_event_listener.h>

#include <algorithm>
#include <thread>

namespace sonvera::secure_input {

json::Value to_json(const KeyboardDiagnosticReport & report) {
    using json::Value;
    json::Object o;
    o.add("secure_input_enabled", Value::boolean(report.secure_input_enabled));
    o.add("culprit_pid", report.culprit_pid ? Value::integer(*report.culprit_pid) : Value::null());
    o.add("culprit_name", report.culprit_name ? Value::string(*report.culprit_name) : Value::null());
    o.add("key_down", Value::integer(report.key_down));
    o.add("key_up", Value::integer(report.key_up));
    o.add("flags_changed", Value::integer(report.flags_changed));
    o.add("mouse", Value::integer(report.mouse));
    o.add("duration_ms", Value::integer(report.duration_ms));
    return Value::object(std::move(o));
}

std::chrono::seconds diagnostic_duration(std::optional<std::uint32_t> duration_secs) {
    if (!duration_secs)
        return std::chrono::seconds(10);
    return std::chrono::seconds(std::clamp<std::uint32_t>(*duration_secs, 3, 30));
}

std::expected<KeyboardDiagnosticReport, std::string>
run_keyboard_diagnostic_blocking(const SecureInputProbe & probe, std::chrono::seconds duration,
                                 const ListeningHook & listening) {
    auto listener = hotkeys::KeyEventListener::create();
    if (!listener)
        return std::unexpected("Failed to create keyboard listener: " + listener.error().message());
    const bool on_at_start = probe.is_enabled();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + duration;
    if (listening)
        listening();
    KeyboardDiagnosticReport report;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = listener->try_recv();
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!event->key)
            ++report.flags_changed;
        else if (is_mouse_key(*event->key))
            ++report.mouse;
        else if (event->is_key_down)
            ++report.key_down;
        else
            ++report.key_up;
    }
    report.secure_input_enabled = on_at_start || probe.is_enabled();
    if (report.secure_input_enabled) {
        if (auto holder = probe.find_holder()) {
            report.culprit_pid = holder->first;
            report.culprit_name = holder->second;
        }
    }
    secure_input_log().info(
        "keyboard diagnostic: secure_input={} key_down={} key_up={} flags_changed={} mouse={}",
        report.secure_input_enabled, report.key_down, report.key_up, report.flags_changed, report.mouse);
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    report.duration_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(0, elapsed.count()));
    return report;
}

} // namespace sonvera::secure_input
