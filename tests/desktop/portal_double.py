#!/usr/bin/python3
"""A stand-in for the desktop portal's GlobalShortcuts interface on the session bus, as the portal
documents it: CreateSession, BindShortcuts and ListShortcuts answer through Request objects' Response
signals, the session has Close, and Activated / Deactivated are emitted on command.

It reports on standard output, one JSON object a line: {"ready": true} once it owns its name,
{"bound": [[id, preferred_trigger, description], ...]} after a binding, {"closed": session path}.
On standard input it takes "activate ID", "deactivate ID" (for the last session whose binding was
accepted), "refuse" (the next binding is refused as if the user cancelled it) and "ping" (answered
{"pong": true}, so that every report before it has been read).
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"


def say(**record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def sender_part(sender):
    return sender.lstrip(":").replace(".", "_")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method("org.freedesktop.portal.Request")
    def Close(self):
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method("org.freedesktop.portal.Session")
    def Close(self):
        say(closed=self.path)
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.refuse_next = False
        self.session = None
        self.bound_session = None
        self.bound = []

    def answer(self, sender, options, response, results):
        token = str(options.get("handle_token", "t"))
        path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
        request = Request(self.bus, path)

        def respond():
            request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.idle_add(respond)
        return dbus.ObjectPath(path)

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        token = str(options.get("session_handle_token", "s"))
        path = "%s/session/%s/%s" % (PATH, sender_part(sender), token)
        self.session = Session(self.bus, path)
        return self.answer(sender, options, 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        if self.refuse_next:
            self.refuse_next = False
            return self.answer(sender, options, 1, {})
        self.bound = [(str(i), str(p.get("preferred_trigger", "")), str(p.get("description", ""))) for i, p in shortcuts]
        self.bound_session = str(session)
        say(bound=self.bound)
        given = dbus.Array(
            [dbus.Struct((i, dbus.Dictionary({"description": d, "trigger_description": t or "unset"},
                                             signature="sv"))) for i, t, d in self.bound],
            signature="(sa{sv})")
        return self.answer(sender, options, 0, {"shortcuts": given})

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session, options, sender=None):
        return self.answer(sender, options, 0, {})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut, timestamp, options):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    name = dbus.service.BusName(PORTAL, bus)  # noqa: F841 (held for the name)
    loop = GLib.MainLoop()

    pending = {"text": b""}

    # Reads what has arrived, not one buffered line, so that lines sent together are all seen.
    def on_input(_source, _condition):
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.quit()
            return False
        pending["text"] += chunk
        while b"\n" in pending["text"]:
            line, pending["text"] = pending["text"].split(b"\n", 1)
            command(line.decode())
        return True

    def command(line):
        words = line.split()
        if words and words[0] in ("activate", "deactivate") and portal.bound_session and len(words) == 2:
            signal = portal.Activated if words[0] == "activate" else portal.Deactivated
            signal(dbus.ObjectPath(portal.bound_session), words[1], dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))
        elif words == ["ping"]:
            say(pong=True)
        elif words == ["refuse"]:
            portal.refuse_next = True
            say(refusing=True)

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    say(ready=True)
    loop.run()


if __name__ == "__main__":
    main()
