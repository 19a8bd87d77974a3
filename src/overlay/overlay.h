#pragma once
// The recording overlay window: a small undecorated panel that floats above other windows on every
// desktop, never takes the keyboard focus and shows the overlay page; its show and hide with the events
// that tell the page what to draw, and the level and readiness notices while it records.

#include "overlay/placement.h"

#include <desktop/app.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace sonvera::overlay {

inline constexpr const char * overlay_label = "recording_overlay";
inline constexpr const char * overlay_page = "/src/overlay/index.html";

// Incremented by every show; a delayed hide that sees another value leaves the window up.
inline std::atomic<std::uint64_t> overlay_generation{0};
// Until when (steady-clock milliseconds) a hide waits, so that a notice on the overlay can be read.
inline std::atomic<std::int64_t> overlay_hold_until_ms{0};
// Wall-clock milliseconds of the last level event.
inline std::atomic<std::uint64_t> last_mic_level_emit_ms{0};

// What the overlay reads besides the window; in the managed state, GTK-backed by default.
struct OverlaySources {
    std::function<Displays()> displays;
    std::function<settings::OverlayPosition()> overlay_position = [] {
        return settings::OverlayPosition::bottom;
    };
    std::chrono::milliseconds hide_delay{300};
};
// The displays as GDK reports them, with the pointer from the default seat. Main thread only.
Displays gdk_displays();

std::optional<LogicalPoint> overlay_position_on_cursor_monitor(desktop::App & app, double width,
                                                               double height);

// Main thread. No overlay at all when no display is known; failures are logged.
void create_recording_overlay(desktop::App & app);
// Main thread; takes the mode ("recording", "streaming", "transcribing", "processing").
void show_recording_overlay(desktop::App & app, std::string mode);
// Any thread.
void hide_recording_overlay(const std::shared_ptr<desktop::App> & app);
// Main thread: whether the overlay is up and has the keyboard focus (a compositor that treats it as
// an ordinary window may give it the focus).
bool overlay_has_keyboard_focus(desktop::App & app);
// Any thread: the next hides within `duration` take effect only when it has passed.
void hold_recording_overlay(std::chrono::milliseconds duration);

// The level callback of the recorder (its delivery thread) and the readiness notice (main thread).
void emit_mic_level(desktop::App & app, std::span<const float> levels);
void emit_recording_ready(desktop::App & app);
// The rate limit on its own: true (and the time stored) when `now_ms` is at least 33 ms past the last.
bool take_mic_level_slot(std::uint64_t now_ms);
std::string mic_level_json(std::span<const float> levels);

} // namespace sonvera::overlay

namespace sonvera::overlay {
// Registers the overlay's sources: the GDK displays and the stored overlay position.
void manage_overlay_sources(const std::shared_ptr<desktop::App> & app);
} // namespace sonvera::overlay
