#pragma once
// The text output step: puts the final text of one dictation into the application in front by the
// configured paste method, handles the clipboard as set, and reports the outcome. It runs on a thread of
// its own ("paste"); every key event and pasteboard promise is handed to the main thread, while the
// waits, the plain clipboard reads and writes and the external script happen on the calling thread.

#include "clipboard/external_script.h"
#include "clipboard/front_window.h"
#include "clipboard/run_input.h"
#include "desktop_session/session.h"
#include "input/input_simulator_state.h"
#include "input/main_dispatch.h"
#include "paste_tx/reliable_paste.h"
#include "portal_keyboard/road.h"
#include "settings/records.h"

#include <pasteboard/pasteboard.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sonvera::clipboard {

using Clock = std::chrono::steady_clock;

enum class PasteOutcome { typed, failed };

// One delivered dictation, as the after-stop task hands it over.
struct PasteJob {
    std::string text; // never empty
    Clock::time_point paste_start;
    Clock::time_point stop_instant;
    std::uint64_t sample_count = 0;
    std::shared_ptr<const std::atomic<std::uint64_t>> cancel_generation;
    std::uint64_t generation = 0;       // the cancel counter when the stop began
    std::uint64_t dictation_number = 0; // the dictation counter when the paste thread started
};

// What the step reports to, besides its log lines.
struct PasteReporting {
    std::function<void()> hide_recording_overlay;
    std::function<void()> set_tray_idle;
    std::function<void(PasteOutcome, std::uint64_t sample_count, Clock::time_point stop_instant)>
        emit_transcription_complete;
    // The process-wide dictation counter, read at the end.
    std::function<std::uint64_t()> dictation_generation;
};

struct PasteTiming {
    std::chrono::milliseconds auto_submit_delay{50};
    std::chrono::milliseconds script_time_limit = external_script_time_limit;
    // After the legacy chord, the previous clipboard waits until the target has read the text (or the
    // limits of the reliable paste's settling pass), or until a later paste wants the clipboard.
    paste_tx::Settling confirmation;
};

struct TextOutputPorts {
    std::function<std::expected<settings::AppSettings, std::string>()> get_settings;
    input::MainDispatch run_on_main;
    std::shared_ptr<pasteboard::Pasteboard> clipboard;
    // The legacy paste puts the text on the PRIMARY selection too, when there is one.
    std::shared_ptr<pasteboard::Pasteboard> primary;
    input::InputStateLookup input_state;
    // "paste-error" to every window, with a null payload.
    std::function<void()> emit_paste_error;
    PasteReporting reporting;
    PasteTiming timing;
    // The class of the window in front, asked before each clipboard chord; none leaves the chord as set.
    std::function<std::optional<WindowClass>()> front_window;
    // The session detected at start-up; none keeps the X11 roads alone.
    std::shared_ptr<const desktop_session::DesktopSession> session;
    // The desktop portal's keyboard, where the session offers it.
    std::shared_ptr<portal_keyboard::RemoteDesktopRoad> remote_desktop;
    // Whether our own recording overlay has the keyboard focus, so that a text sent now would go into
    // it; asked before every road that inserts. None counts as no.
    std::function<bool()> overlay_has_focus;
    // Tells the user, where the user is, that the text did not arrive and why; the text is then on the
    // clipboard already.
    std::function<void(const std::string & reason)> report_not_arrived;
};

inline constexpr std::string_view overlay_focus_error =
    "The recording overlay has the keyboard focus, so the text would go into it";

// The clipboard's plain text; "Failed to write to clipboard: {}" on failure.
Result write_clipboard_text(pasteboard::Pasteboard & clipboard, const std::string & text);

// The whole step, on the calling thread.
void paste_on_main_thread(PasteJob job, const TextOutputPorts & ports);

// Starts the step on a detached thread named "paste"; false when no thread could be started.
bool start_paste_thread(PasteJob job, TextOutputPorts ports);

} // namespace sonvera::clipboard
