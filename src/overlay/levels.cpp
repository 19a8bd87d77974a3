// The level meter's stream, thinned to one event per 33 ms, and the readiness notice; both go to the
// overlay window only, and neither while the overlay style is none.
#include "overlay/overlay.h"

#include "commands/settings_table/setting_services.h"

#include <charconv>
#include <cmath>

namespace sonvera::overlay {

namespace {

constexpr std::uint64_t mic_level_interval_ms = 33;

desktop::EventTarget overlay_only() {
    return desktop::EventTarget{desktop::EventTarget::Kind::window, overlay_label};
}

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time.
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

} // namespace

// After an event at 1000, a call at 1032 is refused and one at 1033 passes. A time before the last
// one counts as 0 elapsed, because the unsigned subtraction would wrap. Load and store are
// separate steps, so this relies on one caller at a time.
bool take_mic_level_slot(std::uint64_t now_ms) {
    const auto last = last_mic_level_emit_ms.load(std::memory_order_relaxed);
    const auto elapsed = now_ms > last ? now_ms - last : 0;
    if (elapsed < mic_level_interval_ms)
        return false;
    last_mic_level_emit_ms.store(now_ms, std::memory_order_relaxed);
    return true;
}

std::string mic_level_json(std::span<const float> levels) {
    std::string out = "[";
    char buffer[32];
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (i)
            out += ',';
        // JSON has no NaN or infinity; null keeps the later levels at their own index.
        if (!std::isfinite(levels[i])) {
            out += "null";
            continue;
        }
        // Writes the shortest text that reads back as the same float, whatever the locale: 0.1f
        // becomes 0.1.
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, levels[i]);
        out.append(buffer, error == std::errc() ? end : buffer);
    }
    return out + "]";
}

void emit_mic_level(desktop::App & app, std::span<const float> levels) {
    // Tested before the slot is taken, so a disabled overlay leaves the last event's time alone.
    if (!commands::OVERLAY_ENABLED.load(std::memory_order_relaxed))
        return;
    if (!take_mic_level_slot(wall_clock_ms()))
        return;
    app.emit("mic-level", mic_level_json(levels), overlay_only());
}

void emit_recording_ready(desktop::App & app) {
    app.emit("recording-ready", "null", overlay_only());
}

} // namespace sonvera::overlay
