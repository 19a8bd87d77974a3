/*
 * Carries one dictation's text into the application in front and reports how it went. A detached
 * thread owns the job and runs the whole step: insert_text takes the process-wide paste lock,
 * loads the settings and lets run_road choose between typing, a clipboard chord, an external
 * script or nothing. The chosen road answers with a result and a flag saying whether auto-submit
 * and the final copy are already dealt with; insert_text does them otherwise. After a failure the
 * text is put on the clipboard before anyone is told.
 */
#include "clipboard/text_output.h"

#include "clipboard/clipboard_log.h"
#include "clipboard/external_script.h"
#include "clipboard/front_window.h"
#include "clipboard/typing_roads.h"
#include "input/keyboard_simulation.h"
#include "paste_tx/saved_clipboard.h"
#include "typing_tools/xwayland_clipboard.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace sonvera::clipboard {
namespace {

// Serialises whole steps, so the insertions of two dictations never interleave. A step that waits for
// it cuts short an earlier step's wait for a target that may never read the clipboard.
struct PasteLock {
    // Held for all of insert_text once taken, from loading the settings to the after-steps.
    std::mutex mutex;
    // Counts the steps that have asked for the mutex and not yet got it; the holder polls it while
    // waiting for reads.
    std::atomic<int> waiting{0};
};
PasteLock paste_lock;

using settings::PasteMethod;

void sleep_ms(std::uint64_t milliseconds) {
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// One selection the legacy paste published its text on, and what it held before.
struct Published {
    pasteboard::Pasteboard * selection = nullptr;
    // Taken right after our own write and handed to text_reads; no answer for it means the
    // selection is no longer ours.
    std::int64_t change_count = 0;
    paste_tx::SavedClipboard saved;
};

// Until the target has read the text we published after `chord_at` (on any of the selections) and the
// reads have gone quiet, other owners took every selection, the limit passed, or a later paste waits.
// The first read after the chord, if one came.
std::optional<Clock::time_point> wait_for_paste_confirmation(const std::vector<Published> & published,
                                                             Clock::time_point chord_at,
                                                             const paste_tx::Settling & limits) {
    // Kept across polls, while `last` is worked out anew on each round from the reads that
    // text_reads lists.
    std::optional<Clock::time_point> first;
    for (;;) {
        bool still_ours = false;
        std::optional<Clock::time_point> last;
        for (const auto & one : published) {
            const auto reads = one.selection->text_reads(one.change_count);
            if (!reads)
                continue;
            still_ours = true;
            for (auto read : *reads) {
                // A read from before the chord cannot be the target answering it, so it counts
                // neither as first nor as last.
                if (read < chord_at)
                    continue;
                if (!last || read > *last)
                    last = read;
                if (!first || read < *first)
                    first = read;
            }
        }
        // One selection still held is enough to go on. A waiting paste ends the loop even when no
        // read has come, so the answer may be empty.
        if (!still_ours || paste_lock.waiting.load() > 0)
            return first;
        const auto now = Clock::now();
        // The quiet time runs from the latest read, the timeout from the chord. With a quiet of
        // 100 ms and a timeout of 1000 ms, reads at 20 and 60 ms end the wait at the first poll
        // from 160 ms on and return the 20 ms read; with no read it ends at 1000 ms, empty. Time
        // spent on the chord and the delay after it counts towards the timeout.
        if ((last && now - *last >= limits.quiet) || now - chord_at >= limits.timeout)
            return first;
        std::this_thread::sleep_for(limits.poll);
    }
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What a road hands back to insert_text. The flag matters only on success, since a failed result
// returns before it is looked at; besides the reliable paste, the Wayland roads set it.
struct RoadEnd {
    Result result;
    bool skip_after_steps = false; // the reliable paste does the auto-submit and the copy itself
};

// The chord's hold is waited here rather than on the main thread: the target asks for the clipboard
// when it sees the main key, and the main thread, which answers for our selections, has to be free.
Result send_paste_chord(const TextOutputPorts & ports, PasteMethod method) {
    auto pressed = run_input_on_main_thread(ports.run_on_main, [lookup = ports.input_state, method] {
        return input::press_paste_chord(lookup, method);
    });
    // A failed press returns at once, with neither the hold nor the release.
    if (!pressed)
        return pressed;
    std::this_thread::sleep_for(input::chord_hold);
    // The outcome of the release becomes that of the chord, so a key that went down but could not
    // be released counts as a failed paste.
    return run_input_on_main_thread(ports.run_on_main, [lookup = ports.input_state, method] {
        return input::release_paste_chord(lookup, method);
    });
}

// Saves each selection, publishes the text on it, sends the chord, waits for reads and gives the
// selections back. Saving has to come before publishing, or our own text would be what is saved;
// restoring has to come after the wait, or the target could paste the old content. A chord error
// is carried in `chord` past the restore, so the previous content is given back either way.
RoadEnd legacy_clipboard_paste(const TextOutputPorts & ports, const settings::AppSettings & s,
                               PasteMethod method, const std::string & text) {
    const auto started = Clock::now();
    auto & clipboard = *ports.clipboard;
    std::vector<Published> published;
    published.push_back({&clipboard, 0, paste_tx::save_clipboard(clipboard)});
    // The clipboard is the one selection this road cannot do without: a failed write ends it
    // before any key is sent, while a failure on the primary selection is only logged.
    if (auto written = write_clipboard_text(clipboard, text); !written)
        return {std::unexpected(written.error())};
    published.front().change_count = clipboard.change_count();
    // Terminals paste PRIMARY on Shift+Insert; it is given back by the same rules as the clipboard.
    if (ports.primary) {
        auto saved = paste_tx::save_clipboard(*ports.primary);
        if (auto written = ports.primary->write_text(text); written)
            published.push_back({ports.primary.get(), ports.primary->change_count(), std::move(saved)});
        else
            clipboard_log().warn("Could not put the text on the primary selection: {}", written.error());
    }
    const auto published_at = Clock::now();
    sleep_ms(s.paste_delay_ms);
    // Taken before the press, because the target may ask for the text while the keys are still
    // held; a later instant would make the wait ignore that read.
    const auto chord_at = Clock::now();
    auto chord = send_paste_chord(ports, method);
    const auto chord_done = Clock::now();
    sleep_ms(s.paste_delay_after_ms);
    std::optional<Clock::time_point> first_read;
    // Without a chord there is no read to expect, so the restore follows directly.
    if (chord)
        first_read = wait_for_paste_confirmation(published, chord_at, ports.timing.confirmation);
    const auto restore_at = Clock::now();
    paste_tx::restore_saved_clipboard(clipboard, published.front().saved,
                                      [] { clipboard_log().info("Restoring image to clipboard"); });
    // The clipboard is published first and the primary selection second, so a second entry, when
    // there is one, is the primary.
    if (published.size() > 1)
        paste_tx::restore_saved_clipboard(*published.back().selection, published.back().saved);
    clipboard_log().debug("Clipboard paste: saved and published in {:.1f}ms, chord {:.1f}ms, first read "
                          "{}ms after the chord, restore began {:.1f}ms after the chord and took {:.1f}ms",
                          ms_between(started, published_at), ms_between(chord_at, chord_done),
                          first_read ? fmt::format("{:.1f}", ms_between(chord_at, *first_read)) : "no",
                          ms_between(chord_at, restore_at), ms_between(restore_at, Clock::now()));
    // The flag stays false: auto-submit and the copy are left to insert_text.
    return {std::move(chord)};
}

// Swaps Control+V for the chord that suits the window in front; any other method is passed through
// without asking for the window.
PasteMethod chord_for_target(const TextOutputPorts & ports, PasteMethod method) {
    // Only Control+V depends on the target.
    if (!ports.front_window || method != PasteMethod::ctrl_v)
        return method;
    const auto front = ports.front_window();
    const auto chord = chord_for_front_window(method, front);
    // `front` is read only when the chord was changed, which relies on chord_for_front_window
    // leaving the method alone when no window class is known.
    if (chord != method)
        clipboard_log().info("A terminal ({}) is in front: pasting with {}", front->name,
                             settings::debug_name(chord));
    return chord;
}

// Tries the reliable paste in two runs on the main thread, with the saving of the selections
// between them on this thread. An error from either run leads to the legacy paste with the same
// chord.
RoadEnd clipboard_road(const TextOutputPorts & ports, const settings::AppSettings & s,
                       const std::string & text) {
    const auto method = chord_for_target(ports, s.paste_method);
    if (s.reliable_paste) {
        paste_tx::ReliablePastePorts reliable{ports.clipboard, ports.primary, ports.input_state,
                                              ports.run_on_main, ports.timing.confirmation};
        // Comes before the saving, so that what is saved is the clipboard as it stands once the
        // previous paste is finished.
        auto done = run_input_on_main_thread(
            ports.run_on_main, [reliable] { return paste_tx::finish_previous_paste(reliable); });
        if (done) {
            auto saved = paste_tx::save_clipboard(*ports.clipboard);
            auto saved_primary =
                ports.primary ? paste_tx::save_clipboard(*ports.primary) : paste_tx::SavedClipboard{};
            paste_tx::ReliablePasteRequest request{text, method, s.auto_submit, s.auto_submit_key,
                                                   s.clipboard_handling};
            // The request and the saved contents are moved on inside the call, so this closure is
            // good for a single run.
            done = run_input_on_main_thread(
                ports.run_on_main, [reliable, request = std::move(request), saved = std::move(saved),
                                    saved_primary = std::move(saved_primary)]() mutable {
                    return paste_tx::reliable_paste(reliable, std::move(request), std::move(saved),
                                                    std::move(saved_primary));
                });
        }
        if (done)
            return {Result{}, true};
        clipboard_log().warn("Reliable paste unavailable ({}); falling back to legacy paste", done.error());
    }
    // Saves the selections afresh, as the contents saved above may have been moved into the
    // attempt that failed.
    return legacy_clipboard_paste(ports, s, method, text);
}

RoadEnd external_script_road(const TextOutputPorts & ports, const settings::AppSettings & s,
                             const std::string & text) {
    // An unset path and an empty one are the same error. After a successful script the flag is
    // still false, so auto-submit and the copy follow as for a legacy paste.
    if (!s.external_script_path || s.external_script_path->empty())
        return {std::unexpected(std::string("External script path is not configured"))};
    clipboard_log().info("Pasting via external script: {}", *s.external_script_path);
    return {run_external_script(*s.external_script_path, text, ports.timing.script_time_limit)};
}

// Dereferences the session, so callers must have checked it, as run_road does before both of its
// calls.
TypingRoadPorts typing_road_ports(const TextOutputPorts & ports) {
    TypingRoadPorts road_ports{*ports.session, typing_tools::installed_on_path(), ports.run_on_main,
                               ports.input_state};
    road_ports.remote_desktop = ports.remote_desktop;
    return road_ports;
}

// The order of the tests decides: the two session roads are tried first and the switch takes what
// is left. Control+V on Wayland goes to wayland_clipboard_paste when paste_chord knows it, while
// on X11 or without a session it reaches clipboard_road.
RoadEnd run_road(const TextOutputPorts & ports, const settings::AppSettings & s, const std::string & text) {
    // type_through_tools does the after-steps itself on Wayland only, hence the flag: on X11 with
    // a chosen typing tool they remain for insert_text.
    if (ports.session && s.paste_method == PasteMethod::direct && types_through_tools(*ports.session, s))
        return {type_through_tools(typing_road_ports(ports), s, text), ports.session->wayland};
    if (ports.session && ports.session->wayland && typing_tools::paste_chord(s.paste_method))
        return {wayland_clipboard_paste(typing_road_ports(ports), s, text), true};
    switch (s.paste_method) {
    // Counts as success. insert_text skips the focus check and auto-submit for this method but
    // still copies the text when so set.
    case PasteMethod::none:
        clipboard_log().info("PasteMethod::None selected - skipping paste action");
        return {Result{}};
    case PasteMethod::direct:
        return {run_input_on_main_thread(ports.run_on_main, [lookup = ports.input_state, text] {
            return input::type_text_directly(lookup, text);
        })};
    case PasteMethod::ctrl_v:
    case PasteMethod::shift_insert:
    case PasteMethod::ctrl_shift_v:
        return clipboard_road(ports, s, text);
    case PasteMethod::external_script:
        return external_script_road(ports, s, text);
    }
    // Reached only by a value that no case names.
    return {std::unexpected(std::string("Invalid paste method"))};
}

// Any difference from the job's number means cancelled: a job with generation 4 is dropped once
// the counter reads 5. A job without a counter cannot be cancelled.
bool cancelled(const PasteJob & job) {
    return job.cancel_generation && job.cancel_generation->load(std::memory_order_acquire) != job.generation;
}

// Inserts under the paste lock; a cancel that came while an earlier paste held the lock is seen here, so
// that a cancelled dictation never types. `was_cancelled` then tells the caller to end quietly.
Result insert_text(const TextOutputPorts & ports, const PasteJob & job, std::string text,
                   bool & was_cancelled) {
    // Raised before blocking and lowered as soon as the mutex is held. Left raised, it would make
    // this step's own wait for the target end at once, since that wait stops while the count is
    // above zero.
    paste_lock.waiting.fetch_add(1);
    std::unique_lock lock(paste_lock.mutex);
    paste_lock.waiting.fetch_sub(1);
    // Loaded under the lock, so a step that had to queue works with the settings as they are when
    // its turn comes.
    auto loaded = ports.get_settings();
    if (!loaded)
        return std::unexpected(loaded.error());
    if (cancelled(job)) {
        was_cancelled = true;
        return {};
    }
    const auto & s = *loaded;
    // The space is part of what the after-step copies too, but not of the text kept after a
    // failure, which is copied from the job beforehand.
    if (s.append_trailing_space)
        text += ' ';
    clipboard_log().info("Using paste method: {}, delay before: {}ms, delay after: {}ms",
                         settings::debug_name(s.paste_method), s.paste_delay_ms, s.paste_delay_after_ms);
    // Asked once the lock is held, because the focus may have moved while this step was queueing.
    if (s.paste_method != PasteMethod::none && ports.overlay_has_focus && ports.overlay_has_focus())
        return std::unexpected(std::string(overlay_focus_error));
    auto road = run_road(ports, s, text);
    // Ends here on failure, so that the submit key is not pressed in a target that did not get the
    // text.
    if (!road.result)
        return road.result;
    if (road.skip_after_steps)
        return {};
    if (s.paste_method != PasteMethod::none && s.auto_submit) {
        std::this_thread::sleep_for(ports.timing.auto_submit_delay);
        auto submitted = run_input_on_main_thread(ports.run_on_main,
                                                  [lookup = ports.input_state, key = s.auto_submit_key] {
                                                      return input::auto_submit_on_main_thread(lookup, key);
                                                  });
        // Only logged: the text has arrived, and an error returned here would report it as lost.
        if (!submitted)
            clipboard_log().warn("Paste succeeded, but auto-submit failed: {}", submitted.error());
    }
    // Comes after the road has finished, so the legacy paste's restore cannot undo this write.
    if (s.clipboard_handling == settings::ClipboardHandling::copy_to_clipboard)
        return write_clipboard_text(*ports.clipboard, text);
    return {};
}

// A text that did not arrive stays at hand: on the clipboard the session's applications paste from.
void keep_on_clipboard(const TextOutputPorts & ports, const std::string & text) {
    // Starts as an error, so having neither a Wayland session nor a clipboard ends in the warning
    // too.
    Result kept = std::unexpected(std::string("no clipboard"));
    if (ports.session && ports.session->wayland)
        kept = typing_tools::session_clipboard(*ports.session, typing_tools::installed_on_path())
                   .write_text(text);
    else if (ports.clipboard)
        kept = write_clipboard_text(*ports.clipboard, text);
    if (!kept)
        clipboard_log().warn("Could not keep the text on the clipboard: {}", kept.error());
}

void reset_display(const PasteReporting & reporting) {
    if (reporting.hide_recording_overlay)
        reporting.hide_recording_overlay();
    if (reporting.set_tray_idle)
        reporting.set_tray_idle();
}

} // namespace

Result write_clipboard_text(pasteboard::Pasteboard & clipboard, const std::string & text) {
    auto written = clipboard.write_text(text);
    if (!written)
        return std::unexpected("Failed to write to clipboard: " + written.error());
    return {};
}

// Blocks the calling thread through the lock and the waits. A cancel is looked for here, before
// queueing, and again under the lock; both exits reset the display and emit neither an error nor a
// completion.
void paste_on_main_thread(PasteJob job, const TextOutputPorts & ports) {
    if (cancelled(job)) {
        actions_log().debug("Transcription operation cancelled before paste");
        reset_display(ports.reporting);
        return;
    }
    bool was_cancelled = false;
    // Copied before the job's text is moved away, because keep_on_clipboard needs it after a
    // failure.
    const std::string text = job.text;
    auto inserted = insert_text(ports, job, std::move(job.text), was_cancelled);
    if (was_cancelled) {
        actions_log().debug("Transcription operation cancelled before paste");
        reset_display(ports.reporting);
        return;
    }
    PasteOutcome outcome = PasteOutcome::typed;
    if (inserted) {
        actions_log().debug(
            "Text pasted successfully in {}ms",
            std::chrono::duration<double, std::milli>(Clock::now() - job.paste_start).count());
    } else {
        actions_log().error("Failed to paste transcription: {}", inserted.error());
        // Comes before the reports, since report_not_arrived tells the user about a text that is
        // on the clipboard already.
        keep_on_clipboard(ports, text);
        if (ports.emit_paste_error)
            ports.emit_paste_error();
        if (ports.report_not_arrived)
            ports.report_not_arrived(inserted.error());
        outcome = PasteOutcome::failed;
    }
    // A newer dictation may have begun during the paste, and its overlay and tray state must stay.
    // Job 7 resets the display while the counter reads 7 and leaves it alone at 8; without a
    // counter it is reset. The completion below is emitted in either case.
    if (!ports.reporting.dictation_generation ||
        ports.reporting.dictation_generation() == job.dictation_number)
        reset_display(ports.reporting);
    if (ports.reporting.emit_transcription_complete)
        ports.reporting.emit_transcription_complete(outcome, job.sample_count, job.stop_instant);
}

bool start_paste_thread(PasteJob job, TextOutputPorts ports) {
    try {
        // The thread owns the job and the ports, because the caller goes on at once and nobody
        // joins it.
        std::thread([job = std::move(job), ports = std::move(ports)]() mutable {
            // Linux refuses thread names longer than 15 characters.
            pthread_setname_np(pthread_self(), "paste");
            paste_on_main_thread(std::move(job), ports);
        }).detach();
        return true;
    } catch (const std::system_error &) {
        // Nothing has been reported or reset at this point, so that falls to the caller.
        return false;
    }
}

} // namespace sonvera::clipboard
