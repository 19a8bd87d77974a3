/*
 * Asks the Wayland compositor for its globals, the portal on the session bus for its interfaces,
 * and the system whether a device file can be written. The functions do not depend on each other,
 * and each releases what it opened through the deleters below, on failure too. Only the Wayland
 * question reports why it failed; the other two fall back to false.
 */
#include "desktop_session/probe.h"

#include <gio/gio.h>
#include <unistd.h>
#include <wayland-client.h>

#include <memory>

namespace sonvera::desktop_session {
namespace {

struct DisplayCloser {
    void operator()(wl_display * display) const { wl_display_disconnect(display); }
};
struct RegistryCloser {
    void operator()(wl_registry * registry) const { wl_registry_destroy(registry); }
};

// `data` is the vector given to wl_registry_add_listener. A global offered several times, such as
// one wl_output per monitor, is listed as often.
void on_global(void * data, wl_registry *, std::uint32_t, const char * interface, std::uint32_t) {
    static_cast<std::vector<std::string> *>(data)->emplace_back(interface);
}
void on_global_remove(void *, wl_registry *, std::uint32_t) {}
constexpr wl_registry_listener registry_listener{on_global, on_global_remove};

template <typename T> struct GObjectUnref {
    void operator()(T * object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant * value) const { g_variant_unref(value); }
};
struct ErrorFree {
    void operator()(GError * error) const { g_error_free(error); }
};
struct NodeInfoUnref {
    void operator()(GDBusNodeInfo * info) const { g_dbus_node_info_unref(info); }
};

} // namespace

std::expected<std::vector<std::string>, std::string> wayland_globals(const std::string & display_name) {
    std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(display_name.c_str()));
    if (!display)
        return std::unexpected("cannot connect to the Wayland display " + display_name);
    // Declared after the display and so destroyed before it, as a proxy must be gone before its
    // connection closes.
    std::unique_ptr<wl_registry, RegistryCloser> registry(wl_display_get_registry(display.get()));
    std::vector<std::string> globals;
    wl_registry_add_listener(registry.get(), &registry_listener, &globals);
    // The registry's globals are sent before the roundtrip's own answer, so the list is complete
    // when this returns.
    if (wl_display_roundtrip(display.get()) < 0)
        return std::unexpected("the Wayland display " + display_name + " did not answer");
    return globals;
}

PortalInterfaces portal_interfaces() {
    GError * raw_error = nullptr;
    // This is the process's shared bus connection, so only the reference is dropped; closing it
    // would cut off its other users.
    std::unique_ptr<GDBusConnection, GObjectUnref<GDBusConnection>> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!bus)
        return {};
    raw_error = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &raw_error));
    error.reset(raw_error);
    if (!reply)
        return {};
    const gchar * xml = nullptr;
    // `xml` points into the reply, which has to stay alive until the parsing below is done.
    g_variant_get(reply.get(), "(&s)", &xml);
    raw_error = nullptr;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node(g_dbus_node_info_new_for_xml(xml, &raw_error));
    error.reset(raw_error);
    if (!node)
        return {};
    PortalInterfaces found;
    found.remote_desktop =
        g_dbus_node_info_lookup_interface(node.get(), "org.freedesktop.portal.RemoteDesktop") != nullptr;
    found.global_shortcuts =
        g_dbus_node_info_lookup_interface(node.get(), "org.freedesktop.portal.GlobalShortcuts") != nullptr;
    return found;
}

bool uinput_writable() {
    // A missing device and a denied permission both give false.
    return ::access("/dev/uinput", W_OK) == 0;
}

} // namespace sonvera::desktop_session
