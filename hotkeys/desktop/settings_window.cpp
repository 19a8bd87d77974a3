/*
 * Tracks whether a GTK window is showing its page, and which page it is, through signal handlers
 * that update a shared Watch. The watch function connects them on the main thread; afterwards
 * page() only reads atomics, so it can be polled from another thread. The number rises on show,
 * hide and load start: from 1, a reload gives 2, hiding 3 and showing 4, so an old number never
 * matches a later page.
 */
#include "hotkeys/desktop_settings_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace hotkeys {

namespace {

using Watch = DesktopSettingsWindow::Watch;

// The data must be the heap-allocated shared_ptr that connect passes.
Watch & watch_of(gpointer data) {
    return **static_cast<std::shared_ptr<Watch> *>(data);
}

void on_shown(GtkWidget *, gpointer data) {
    watch_of(data).shown = true;
    ++watch_of(data).page;
}

void on_hidden(GtkWidget *, gpointer data) {
    watch_of(data).shown = false;
    ++watch_of(data).page;
}

void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
    // One load reports several stages; counting just the first raises the number once.
    if (event == WEBKIT_LOAD_STARTED)
        ++watch_of(data).page;
}

void release(gpointer data, GClosure *) {
    delete static_cast<std::shared_ptr<Watch> *>(data);
}

void connect(gpointer instance, const char * signal, GCallback callback,
             const std::shared_ptr<Watch> & watch) {
    // Each connection owns its own shared_ptr copy, so the Watch outlives the
    // DesktopSettingsWindow while a handler can still run. GLib calls release when the connection
    // goes away.
    g_signal_connect_data(instance, signal, callback, new std::shared_ptr<Watch>(watch), release,
                          GConnectFlags(0));
}

} // namespace

std::expected<std::shared_ptr<DesktopSettingsWindow>, std::string>
DesktopSettingsWindow::watch(const desktop::AppHandle & app, std::string label) {
    auto * window = static_cast<GtkWidget *>(app->native_window(label));
    if (!window)
        return std::unexpected("no window " + label);
    auto * view = gtk_bin_get_child(GTK_BIN(window));
    if (!view || !WEBKIT_IS_WEB_VIEW(view))
        return std::unexpected("the window " + label + " has no web view");
    auto result = std::shared_ptr<DesktopSettingsWindow>(new DesktopSettingsWindow());
    result->app_ = app;
    // Moved only here, because the error texts above still need the label.
    result->label_ = std::move(label);
    result->watch_ = std::make_shared<Watch>();
    // A window that is already visible sends no show signal, so its present state is read once.
    result->watch_->shown = gtk_widget_get_visible(window);
    connect(window, "show", G_CALLBACK(on_shown), result->watch_);
    connect(window, "hide", G_CALLBACK(on_hidden), result->watch_);
    connect(window, "destroy", G_CALLBACK(on_hidden), result->watch_);
    connect(view, "load-changed", G_CALLBACK(on_load_changed), result->watch_);
    return result;
}

std::expected<void, std::string> DesktopSettingsWindow::send(const TarvoKeysEvent & event) {
    // The lock keeps the application alive for the length of the emit.
    auto app = app_.lock();
    if (!app)
        return std::unexpected(std::string("the application has ended"));
    app->emit(tarvo_keys_event_name, to_json(event),
              desktop::EventTarget{desktop::EventTarget::Kind::window, label_});
    return {};
}

std::optional<std::uint64_t> DesktopSettingsWindow::page() {
    if (!watch_->shown)
        return std::nullopt;
    return watch_->page.load();
}

} // namespace hotkeys
