/*
 * Fills a TraySources with closures over the running application, then creates the tray from it.
 * Closures that need the application hold it weakly and lock it on each call; once it is gone they
 * answer with defaults or an error, or do nothing. start_tray registers the tray state before
 * building the icon, because build_tray_icon looks that state up and returns quietly when there is
 * none.
 */
#include "tray/tray_sources.h"

#include "managers/history/history_manager.h"
#include "settings/store.h"

#include <gtk/gtk.h>

namespace sonvera::systray {

namespace {

// An error text means that the connection, the query or a column read failed; an empty optional
// means that no dictation exists yet. Rows with the same timestamp are decided by the higher id.
std::expected<std::optional<LastTranscript>, std::string>
latest_dictation(const history::HistoryManager & history) {
    auto db = history.get_connection();
    if (!db)
        return std::unexpected(db.error());
    // Dictations only: transcribed files carry a source name.
    auto select = db->prepare("SELECT transcription_text, post_processed_text FROM transcription_history "
                              "WHERE transcription_text != '' AND source_name IS NULL "
                              "ORDER BY timestamp DESC, id DESC LIMIT 1");
    if (!select)
        return std::unexpected(select.error().message);
    auto row = select->step();
    if (!row)
        return std::unexpected(row.error().message);
    // The query ran but matched no row, which is a valid answer and not an error.
    if (!*row)
        return std::optional<LastTranscript>();
    auto text = select->get_text("transcription_text");
    auto polished = select->get_optional_text("post_processed_text");
    if (!text)
        return std::unexpected(text.error().message);
    if (!polished)
        return std::unexpected(polished.error().message);
    return std::optional<LastTranscript>(LastTranscript{std::move(*text), std::move(*polished)});
}

} // namespace

std::filesystem::path resource_base(const desktop::App & app) {
    if (!app.context().resource_dir.empty())
        return app.context().resource_dir;
    // With an error_code, read_symlink does not throw but returns an empty path on failure. Its
    // parent is empty too, so icon paths are then relative to the working directory.
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

TraySources app_tray_sources(const std::shared_ptr<desktop::App> & app, AppHooks hooks) {
    // The application keeps the Tray, and the Tray keeps these closures. A strong pointer captured
    // here would close that circle, and neither would be freed.
    std::weak_ptr<desktop::App> weak = app;
    TraySources s;
    s.settings = [weak] {
        // These defaults also stand when the settings environment is missing or the settings
        // cannot be loaded.
        TraySettings out;
        auto alive = weak.lock();
        auto env = alive ? alive->state<settings::SettingsEnvironment>() : nullptr;
        if (!env)
            return out;
        if (auto loaded = settings::get_settings(*env)) {
            out.selected_model = loaded->selected_model;
            out.app_language = loaded->app_language;
            out.update_checks_enabled = loaded->update_checks_enabled;
            out.show_tray_icon = loaded->show_tray_icon;
        }
        return out;
    };
    // GTK answers on the main thread only; other threads see the theme it last reported.
    auto light = std::make_shared<std::atomic<bool>>(false);
    s.main_window_is_light = [weak, light, label = hooks.main_window_label] {
        auto alive = weak.lock();
        if (alive && alive->on_main_thread()) {
            auto dark = alive->window_is_dark(label);
            // A theme that cannot be determined counts as dark. Calls from other threads skip this
            // store and read the last value, which is false until the main thread has asked once.
            light->store(dark && !*dark);
        }
        return light->load();
    };
    // Resolved once, so load_icon keeps only a path and does not need the application to be alive.
    const auto base = resource_base(*app);
    s.load_icon = [base](const std::string & path) { return ::tray::decode_image_file(base / path); };
    s.post_to_main = [weak](std::function<void()> work) -> Outcome {
        auto alive = weak.lock();
        // The error must reach dispatch_tray_apply, which then clears its apply_pending flag. If
        // success were reported for work that was never queued, later refreshes would keep waiting
        // for it.
        if (!alive)
            return std::unexpected(std::string("the application has ended"));
        alive->post_to_main(std::move(work));
        return {};
    };
    s.quit = [weak] {
        if (auto alive = weak.lock())
            alive->quit(0);
    };
    s.show_main_window = std::move(hooks.show_main_window);
    s.emit_to_all = [weak](std::string_view event) {
        if (auto alive = weak.lock())
            alive->emit(event, "null");
    };
    s.latest_completed_entry = [weak]() -> std::expected<std::optional<LastTranscript>, std::string> {
        auto alive = weak.lock();
        auto history = alive ? alive->state<history::HistoryManager>() : nullptr;
        if (!history)
            return std::unexpected(std::string("the history is not available"));
        return latest_dictation(*history);
    };
    s.copy_to_clipboard = [](const std::string & text) -> Outcome {
        GtkClipboard * clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard)
            return std::unexpected(std::string("no clipboard on this display"));
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
        // Asks the clipboard manager to take over the text, so that it can remain available after
        // the application exits.
        gtk_clipboard_store(clipboard);
        return {};
    };
    s.no_tray = hooks.no_tray;
    return s;
}

std::shared_ptr<Tray> register_tray(const std::shared_ptr<desktop::App> & app, TraySources sources) {
    auto tray = std::make_shared<Tray>();
    tray->sources = std::move(sources);
    return app->manage(tray);
}

void build_tray_icon(const std::shared_ptr<desktop::App> & app) {
    auto tray = app->state<Tray>();
    if (!tray)
        return;
    const std::string id =
        app->context().package.identifier.empty() ? "sonvera" : app->context().package.identifier;
    // The factory refers to the local id by reference, so it must not be kept beyond this call.
    create_tray_icon(
        tray, [&](const ::tray::Image & icon, const std::string & tooltip, ::tray::MenuHandler handler) {
            return ::tray::make_status_icon(id, icon, tooltip, std::move(handler));
        });
}

void start_tray(const std::shared_ptr<desktop::App> & app, TraySources sources) {
    register_tray(app, std::move(sources));
    build_tray_icon(app);
}

} // namespace sonvera::systray
