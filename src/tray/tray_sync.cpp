// The refresh path: any thread gathers a snapshot and decodes its icon; one apply task waits on the main
// thread at a time and shows the newest published snapshot.
#include "tray/tray_state.h"

#include "commands/settings_table/log.h"
#include "managers/unconnected_hooks.h"

#include <desktop/app.h>

#include <algorithm>

namespace sonvera::systray {

namespace {

// The warning changes the idle image only, while a light window changes the file for every state.
// Idle with a warning on a light window gives "resources/tray_idle_warning_dark.png"; Recording
// with the same flags gives "resources/tray_recording_dark.png".
std::string icon_file(TrayIconState state, bool warning, bool light) {
    std::string base;
    switch (state) {
    case TrayIconState::Idle:
        base = warning ? "tray_idle_warning" : "tray_idle";
        break;
    case TrayIconState::Recording:
        base = "tray_recording";
        break;
    case TrayIconState::Transcribing:
        base = "tray_transcribing";
        break;
    }
    return "resources/" + base + (light ? "_dark" : "") + ".png";
}

} // namespace

std::vector<std::string> unconnected_hooks(const TraySources & sources) {
    // A source still holding its default stand-in has the closure type of that stand-in.
    static const TraySources stand_ins;
    UnconnectedHooks hooks;
    const auto check = [&hooks](const auto & source, const auto & stand_in, std::string_view name) {
        hooks.check(source && source.target_type() != stand_in.target_type(), name);
    };
    // The list is kept by hand, so a source added to TraySources is reported only once it has a
    // line here.
    check(sources.settings, stand_ins.settings, "settings");
    check(sources.main_window_is_light, stand_ins.main_window_is_light, "main_window_is_light");
    check(sources.shortcuts_blocked, stand_ins.shortcuts_blocked, "shortcuts_blocked");
    check(sources.model_loaded, stand_ins.model_loaded, "model_loaded");
    check(sources.file_transcribing, stand_ins.file_transcribing, "file_transcribing");
    check(sources.available_models, stand_ins.available_models, "available_models");
    check(sources.update_checks_locked, stand_ins.update_checks_locked, "update_checks_locked");
    check(sources.load_icon, stand_ins.load_icon, "load_icon");
    check(sources.post_to_main, stand_ins.post_to_main, "post_to_main");
    check(sources.quit, stand_ins.quit, "quit");
    check(sources.cancel_current_operation, stand_ins.cancel_current_operation, "cancel_current_operation");
    check(sources.show_main_window, stand_ins.show_main_window, "show_main_window");
    check(sources.emit_to_all, stand_ins.emit_to_all, "emit_to_all");
    check(sources.release_model, stand_ins.release_model, "release_model");
    check(sources.latest_completed_entry, stand_ins.latest_completed_entry, "latest_completed_entry");
    check(sources.copy_to_clipboard, stand_ins.copy_to_clipboard, "copy_to_clipboard");
    check(sources.switch_active_model, stand_ins.switch_active_model, "switch_active_model");
    check(sources.start_thread, stand_ins.start_thread, "start_thread");
    return hooks.names;
}

std::shared_ptr<Tray> tray_of(desktop::App & app) {
    return app.state<Tray>();
}

std::unique_lock<std::mutex> lock_tray_state(TrayState & state) {
    return std::unique_lock(state.mutex);
}

// Takes the icon state as an argument instead of reading tray.state, so the snapshot matches the
// request it is built for and no lock is needed here.
TrayMenuSnapshot build_tray_snapshot(Tray & tray, TrayIconState state) {
    const auto & sources = tray.sources;
    const auto settings = sources.settings();
    const bool light = sources.main_window_is_light();
    TrayMenuSnapshot snapshot;
    auto & menu = snapshot.menu;
    menu.selected_model = settings.selected_model;
    menu.app_language = settings.app_language;
    menu.update_checks_enabled = settings.update_checks_enabled;
    menu.secure_input_warning = sources.shortcuts_blocked();
    menu.model_loaded = sources.model_loaded();
    menu.file_transcribing = sources.file_transcribing();
    for (auto & model : sources.available_models())
        if (model.is_downloaded)
            menu.models.push_back({model.id, model.name});
    // Gives the models a fixed order by name, with equal names left in the order of the source.
    // TrayMenuPart compares its list in order, so a shuffled list would count as a changed menu.
    // The comparison is bytewise: "Zeta" comes before "alpha".
    std::ranges::stable_sort(menu.models, {}, &TrayModelEntry::name);
    menu.busy = state != TrayIconState::Idle;
    snapshot.icon_path = icon_file(state, menu.secure_input_warning, light);
    return snapshot;
}

namespace {

// Works in short locked sections: take a number, look into the cache, publish. The sources and the
// icon decoder run between them without the mutex, so slow work does not hold up other threads.
// Several refreshes may therefore overlap, and the number decides whose result stays. `owner`
// points to the same tray and is passed on to keep it alive in the posted task.
void refresh(Tray & tray, std::optional<TrayIconState> new_state, const std::shared_ptr<Tray> & owner) {
    std::uint64_t request = 0;
    TrayIconState state{};
    {
        auto lock = lock_tray_state(tray.state);
        if (new_state)
            tray.state.icon_state = *new_state;
        // State and number change under one lock, so a request with a higher number never carries
        // an older state.
        request = ++tray.state.generation;
        state = tray.state.icon_state;
    }
    // Without an icon there is nothing to draw, but the new state is already recorded and
    // tray_icon_state reports it.
    if (!tray.has_icon.load())
        return;
    auto snapshot = build_tray_snapshot(tray, state);
    bool cached = false;
    {
        auto lock = lock_tray_state(tray.state);
        cached = tray.state.icon_cache.contains(snapshot.icon_path);
    }
    std::optional<::tray::Image> image;
    if (!cached) {
        auto loaded =
            tray.sources.load_icon
                ? tray.sources.load_icon(snapshot.icon_path)
                : std::expected<::tray::Image, std::string>(std::unexpected(std::string("no icon loader")));
        // A failed load does not stop the refresh: the snapshot is still published for the menu.
        // Nothing enters the cache, so the next refresh with this path tries to load it again.
        if (loaded)
            image = std::move(*loaded);
        else
            commands::target_log(tray_target)
                .error("Failed to load tray icon '{}': {}", snapshot.icon_path, loaded.error());
    }
    bool was_pending = false;
    {
        auto lock = lock_tray_state(tray.state);
        // Stored before the check below, so a decoded image is kept even if this request is
        // dropped. Two threads may both have missed the cache; the later one then just replaces
        // the entry.
        if (image)
            tray.state.icon_cache.insert_or_assign(snapshot.icon_path, std::move(*image));
        // Drops a slow request that was overtaken. If request 5 is still decoding when request 6
        // publishes, pending_generation is 6, and 5 returns here without overwriting the newer
        // snapshot.
        if (request < tray.state.pending_generation) {
            commands::target_log(tray_target)
                .trace("tray sync: request {} superseded by {}", request, tray.state.pending_generation);
            return;
        }
        tray.state.pending = std::move(snapshot);
        tray.state.pending_generation = request;
        // Only the thread that turns the flag from false to true posts a task. The others have
        // replaced the pending snapshot, and the task already waiting shows that one.
        was_pending = tray.state.apply_pending;
        tray.state.apply_pending = true;
    }
    if (was_pending) {
        commands::target_log(tray_target).trace("tray sync: apply already pending");
        return;
    }
    // Runs after the lock is released, because dispatch_tray_apply takes the same non-recursive
    // mutex when posting fails.
    dispatch_tray_apply(owner);
}

} // namespace

void dispatch_tray_apply(const std::shared_ptr<Tray> & tray) {
    // The task captures the shared pointer, so the Tray lives at least until the main loop has run
    // or discarded it.
    auto posted = tray->sources.post_to_main ? tray->sources.post_to_main([tray] { apply_tray_menu(*tray); })
                                             : Outcome(std::unexpected(std::string("no main loop")));
    if (!posted) {
        commands::target_log(tray_target)
            .error("Failed to dispatch tray update to the main thread: {}", posted.error());
        auto lock = lock_tray_state(tray->state);
        // Without this reset, each later refresh would believe that a task is waiting and would
        // post none. The pending snapshot stays in place.
        tray->state.apply_pending = false;
    }
}

// The Tray must be owned by a shared_ptr; otherwise shared_from_this throws std::bad_weak_ptr. The
// same holds for set_tray_state.
void sync_tray(Tray & tray) {
    refresh(tray, std::nullopt, tray.shared_from_this());
}

void set_tray_state(Tray & tray, TrayIconState state) {
    refresh(tray, state, tray.shared_from_this());
}

void sync_tray(desktop::App & app) {
    if (auto tray = tray_of(app))
        sync_tray(*tray);
}

void set_tray_state(desktop::App & app, TrayIconState state) {
    if (auto tray = tray_of(app))
        set_tray_state(*tray, state);
}

// Gives the recorded state, which refresh sets before the icon is redrawn, so it can be ahead of
// what the screen shows.
std::optional<TrayIconState> tray_icon_state(desktop::App & app) {
    auto tray = tray_of(app);
    if (!tray)
        return std::nullopt;
    auto guard = lock_tray_state(tray->state);
    return tray->state.icon_state;
}

} // namespace sonvera::systray
