/*
 * Sends a notice to the notification server over the session bus and reports through a callback
 * whether it was taken. The call is asynchronous: the callback travels in a heap-allocated
 * Pending, which on_reply takes back and frees. Without a bus the callback runs before
 * send_desktop_notification returns, so callers must cope with both timings.
 */
#include "user_notice/desktop_notification.h"

#include <gio/gio.h>

#include <memory>

namespace sonvera::user_notice {
namespace {

struct Pending {
    std::function<void(bool)> answered;
};

void on_reply(GObject * source, GAsyncResult * result, gpointer data) {
    // Takes ownership back from the call's user data, so Pending is freed on every way out.
    std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
    GError * error = nullptr;
    GVariant * reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply)
        g_variant_unref(reply);
    if (error)
        g_error_free(error);
    // The reply is already released; only whether the pointer was set still matters, as a failed
    // call gives null.
    if (pending->answered)
        pending->answered(reply != nullptr);
}

} // namespace

void send_desktop_notification(const UserNotice & notice, std::function<void(bool delivered)> answered) {
    GError * error = nullptr;
    GDBusConnection * bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error)
            g_error_free(error);
        if (answered)
            answered(false);
        return;
    }
    // g_variant_new consumes the builder below, so it is not cleared here.
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Normal urgency for a choice, critical for a text that did not arrive: it stays until seen.
    g_variant_builder_add(&hints, "{sv}", "urgency",
                          g_variant_new_byte(notice.level == UserNotice::Level::error ? 2 : 1));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("org.sonvera.Sonvera"));
    const gchar * const no_actions[] = {nullptr};
    GVariant * arguments = g_variant_new("(susss^asa{sv}i)", "Sonvera", 0u, "org.sonvera.Sonvera",
                                         notice.title.c_str(), notice.body.c_str(), no_actions, &hints, -1);
    // No server answers within a few seconds when none runs and none can be started.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", arguments, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_reply, new Pending{std::move(answered)});
    // The pending call holds its own reference to the connection, so this one can go.
    g_object_unref(bus);
}

} // namespace sonvera::user_notice
