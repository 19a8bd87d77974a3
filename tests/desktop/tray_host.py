#!/usr/bin/python3
"""A tray host double on the session bus: it owns org.kde.StatusNotifierWatcher and reads the menus of
the items that register there (their com.canonical.dbusmenu layout).

Imported, it gives the watcher and the layout readers. Run as a program, it reports on standard output,
one JSON object a line: {"ready": true} once it owns the watcher name; on standard input it takes "menu"
and answers {"menu": [entries]} with the visible entries of the newest item's menu (each with "id",
"label", "enabled", "type" and "children"), or {"menu": null} while no item is registered. Each time the
newest item announces a new layout it reports {"layout": [entries]}, read as the announcement arrives, so
that a reader sees a menu that lasted only a moment.
"""
import json
import sys
import time

from gi.repository import Gio, GLib

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""


class Watcher:
    def __init__(self, bus):
        self.items = []  # (bus name, object path)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self.call, self.get, None)
        self.owned = False
        self.owner = Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                                    Gio.BusNameOwnerFlags.NONE,
                                                    lambda *a: setattr(self, "owned", True), None)

    def leave(self):
        Gio.bus_unown_name(self.owner)

    def call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if service.startswith("/"):
                self.items.append((sender, service))
            else:
                self.items.append((service, "/StatusNotifierItem"))
        invocation.return_value(None)

    def get(self, conn, sender, path, iface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [n + p for n, p in self.items])
        return None


def pump(seconds, until=lambda: False):
    end = time.monotonic() + seconds
    ctx = GLib.MainContext.default()
    while time.monotonic() < end:
        while ctx.pending():
            ctx.iteration(False)
        if until():
            return True
        time.sleep(0.01)
    return until()


def prop(bus, name, path, iface, key):
    reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, key)),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def layout(bus, name, menu_path):
    reply = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[1]


def visible_entries(node):
    """(id, label, enabled, type, toggle-state, children) of the visible children of a layout node."""
    out = []
    for child in node[2]:
        item_id, props, children = child
        if not props.get("visible", True):
            continue
        out.append({"id": item_id, "label": props.get("label", ""), "enabled": props.get("enabled", True),
                    "type": props.get("type", "standard"), "toggle": props.get("toggle-state", -1),
                    "shortcut": props.get("shortcut", []),
                    "children": visible_entries(child)})
    return out


def newest_menu(bus, watcher):
    if not watcher.items:
        return None
    name, path = watcher.items[-1]
    try:
        menu_path = prop(bus, name, path, "org.kde.StatusNotifierItem", "Menu")
        return visible_entries(layout(bus, name, menu_path))
    except GLib.Error:
        return None


def owner_of(bus, name):
    """The unique name that owns a well-known one (a unique name answers itself)."""
    if name.startswith(":"):
        return name
    try:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetNameOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(s)"),
                              Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]
    except GLib.Error:
        return None


def say(**record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus)
    pump(10, lambda: watcher.owned)
    say(ready=watcher.owned)
    lines = []
    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            lines.append(None)
            return False
        lines.append(line.strip())
        return True

    def on_layout_updated(conn, sender, path, iface, signal, params):
        if not watcher.items or watcher.items[-1][0] not in (sender, owner_of(bus, watcher.items[-1][0])):
            return
        try:
            say(layout=visible_entries(layout(bus, sender, path)))
        except GLib.Error:
            pass

    bus.signal_subscribe(None, "com.canonical.dbusmenu", "LayoutUpdated", None, None, Gio.DBusSignalFlags.NONE,
                         on_layout_updated)
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
    while True:
        pump(0.05, lambda: bool(lines))
        while lines:
            command = lines.pop(0)
            if command is None:
                watcher.leave()
                return
            if command == "menu":
                say(menu=newest_menu(bus, watcher))


if __name__ == "__main__":
    main()
