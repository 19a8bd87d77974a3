// What the tray does when an entry is picked, when it is shown or hidden, and on a relaunch.
#include "tray/tray_state.h"

#include "commands/settings_table/log.h"

#include <thread>

namespace sonvera::systray {

namespace {

// Must match the prefix build_tray_menu puts before a model id.
constexpr std::string_view model_select_prefix = "model_select:";

bool only_white_space(const std::string & text) {
    // Unicode white space at both ends: ASCII blanks plus the common wide spaces in UTF-8.
    static const std::string_view wide[] = {
        "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
        "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\u0085"};
    std::string_view rest(text);
    while (!rest.empty()) {
        if (std::string_view(" \t\n\v\f\r").find(rest.front()) != std::string_view::npos) {
            rest.remove_prefix(1);
            continue;
        }
        bool matched = false;
        for (auto space : wide)
            if (rest.starts_with(space)) {
                rest.remove_prefix(space.size());
                matched = true;
                break;
            }
        if (!matched)
            return false;
    }
    return true;
}

// Checks again what the menu already greys out, because the menu shows an earlier snapshot and a
// model may have been unloaded or a file started since.
void unload_model(Tray & tray) {
    auto & log = commands::target_log(app_target);
    if (!tray.sources.model_loaded()) {
        log.warn("No model is currently loaded.");
        return;
    }
    if (tray.sources.file_transcribing()) {
        log.warn("The model can't change while a file is transcribing");
        return;
    }
    (void)tray.sources.release_model();
    log.info("Model unloaded via tray.");
}

// Tells three results apart: the lookup failed, which is an error; it worked but found no entry, a
// warning; or there is an entry, whose text is copied unless it is blank.
void copy_last_transcript(Tray & tray) {
    auto & log = commands::target_log(tray_target);
    auto latest = tray.sources.latest_completed_entry();
    if (!latest) {
        log.error("Failed to fetch last completed transcription entry: {}", latest.error());
        return;
    }
    if (!*latest) {
        log.warn("No completed transcription history entries available for tray copy.");
        return;
    }
    // The first star opens the result, the second the optional entry inside it; both were checked
    // above.
    const auto & entry = **latest;
    // The processed text is preferred whenever it is set, otherwise the transcription itself is
    // used.
    const std::string & text =
        entry.post_processed_text ? *entry.post_processed_text : entry.transcription_text;
    if (only_white_space(text)) {
        log.warn("Last completed transcription is empty; skipping tray copy.");
        return;
    }
    if (auto done = tray.sources.copy_to_clipboard(text); !done)
        log.error("Failed to copy last transcript to clipboard: {}", done.error());
    else
        log.info("Copied last transcript to clipboard via tray.");
}

} // namespace

// Routes an entry's id to its action; an unknown id is ignored. It takes the shared pointer rather
// than a reference because a model switch goes on after this returns.
void handle_tray_menu_event(const std::shared_ptr<Tray> & tray, const std::string & id) {
    auto & sources = tray->sources;
    if (id == "quit") {
        sources.quit();
    } else if (id == "cancel") {
        sources.cancel_current_operation();
    } else if (id == "settings" || id == "secure_input_warning") {
        sources.show_main_window();
    } else if (id == "transcribe_file") {
        sources.show_main_window();
        sources.emit_to_all("transcribe-file-requested");
    } else if (id == "check_updates") {
        // Asked afresh, since the menu on screen may be older than the settings.
        if (!sources.settings().update_checks_enabled || sources.update_checks_locked())
            return;
        sources.show_main_window();
        sources.emit_to_all("check-for-updates");
    } else if (id == "unload_model") {
        unload_model(*tray);
    } else if (id == "copy_last_transcript") {
        copy_last_transcript(*tray);
    } else if (id.starts_with(model_select_prefix)) {
        std::string model_id = id.substr(model_select_prefix.size());
        // Picking the model already in use starts no thread and no switch.
        if (model_id == sources.settings().selected_model)
            return;
        // Captures the shared pointer and the id by value, so both live until the detached thread
        // is done with them.
        auto work = [tray, model_id] { switch_model_from_tray(*tray, model_id); };
        if (sources.start_thread)
            sources.start_thread(std::move(work));
        else
            std::thread(std::move(work)).detach();
    }
}

// Called from the work started above, away from the caller's thread when no start_thread is
// supplied. The refresh follows a failed switch as well as a successful one.
void switch_model_from_tray(Tray & tray, const std::string & model_id) {
    auto & log = commands::target_log(app_target);
    if (auto done = tray.sources.switch_active_model(model_id); !done)
        log.error("Failed to switch model via tray: {}", done.error());
    else
        log.info("Model switched to {} via tray.", model_id);
    sync_tray(tray);
}

// The flag follows only a change that succeeded, so tray_shown does not report a wish that was
// refused.
void set_tray_visibility(Tray & tray, bool visible) {
    if (!tray.icon)
        return;
    auto & log = commands::target_log(tray_target);
    if (auto done = tray.icon->set_visible(visible); !done) {
        log.error("Failed to set tray visibility: {}", done.error());
    } else {
        tray.visible.store(visible);
        log.info("Tray visibility set to: {}", visible ? "true" : "false");
    }
}

// Hides and shows the existing icon instead of building a new one. Does nothing when the tray is
// turned off by no_tray or by the setting, or was never created.
void recreate_tray_icon(Tray & tray) {
    if (tray.sources.no_tray || !tray.sources.settings().show_tray_icon || !tray.icon)
        return;
    auto & log = commands::target_log(tray_target);
    log.info("Recreating tray icon on relaunch");
    if (auto hidden = tray.icon->set_visible(false); !hidden) {
        log.error("Failed to recreate tray icon: {}", hidden.error());
        return;
    }
    // The icon is hidden by now, so if showing it fails the flag has to say so. A failed hide
    // above leaves the flag as it was.
    if (auto shown = tray.icon->set_visible(true); !shown) {
        tray.visible.store(false);
        log.error("Failed to recreate tray icon: {}", shown.error());
    } else {
        tray.visible.store(true);
    }
}

// A failed image load does not stop creation: the factory then gets an empty image, and the
// refresh at the end tries the file again. If the factory itself fails, has_icon stays unset and
// refreshes keep doing nothing visible.
void create_tray_icon(const std::shared_ptr<Tray> & tray, const IconFactory & make_icon) {
    const std::string idle =
        tray->sources.main_window_is_light() ? "resources/tray_idle_dark.png" : "resources/tray_idle.png";
    ::tray::Image first;
    if (tray->sources.load_icon)
        if (auto loaded = tray->sources.load_icon(idle))
            first = std::move(*loaded);
    // The tray owns the icon and the icon may keep this handler, so a shared pointer here would
    // form a cycle that never frees either.
    std::weak_ptr<Tray> weak = tray;
    auto made = make_icon(first, std::string(TRAY_VERSION_LABEL), [weak](const std::string & id) {
        if (auto alive = weak.lock())
            handle_tray_menu_event(alive, id);
    });
    if (!made) {
        commands::target_log(tray_target).error("Failed to create tray icon: {}", made.error());
        return;
    }
    tray->icon = std::move(*made);
    tray->visible.store(true);
    // Raised after the icon is stored, because a refresh takes this flag as the sign that there is
    // an icon to update. The sync must follow it, or it would only advance the generation and post
    // no first menu.
    tray->has_icon.store(true);
    sync_tray(*tray);
    if (!tray->sources.settings().show_tray_icon)
        set_tray_visibility(*tray, false);
}

void set_tray_visibility(desktop::App & app, bool visible) {
    if (auto tray = tray_of(app))
        set_tray_visibility(*tray, visible);
}

void recreate_tray_icon(desktop::App & app) {
    if (auto tray = tray_of(app))
        recreate_tray_icon(*tray);
}

void remove_tray_icon(desktop::App & app) {
    if (auto tray = tray_of(app)) {
        // Lowered before the icon is destroyed. An apply still waiting in the queue then returns
        // at its first check.
        tray->has_icon.store(false);
        tray->icon.reset();
    }
}

// False without a tray. Otherwise the icon must exist, be switched visible and report itself as
// hosted, so a visible flag alone is not enough.
bool tray_shown(desktop::App & app) {
    auto tray = tray_of(app);
    return tray && tray->has_icon.load() && tray->visible.load() && tray->icon && tray->icon->hosted();
}

} // namespace sonvera::systray
