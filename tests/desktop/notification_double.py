#!/usr/bin/python3
"""A stand-in for the desktop's notification server (org.freedesktop.Notifications) on the session bus.

It reports on standard output, one JSON object a line: {"ready": true} once it owns its name, then
{"notified": {"app_name", "summary", "body", "urgency"}} for each Notify call. On standard input it takes
"ping" (answered {"pong": true}); the end of its input ends it.
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


def say(**record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        say(notified={"app_name": str(app_name), "summary": str(summary), "body": str(body),
                      "urgency": int(hints.get("urgency", 1))})
        self.next_id += 1
        return dbus.UInt32(self.next_id - 1)

    @dbus.service.method(NAME, out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, out_signature="ssss")
    def GetServerInformation(self):
        return ("notification double", "sonvera tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u")
    def CloseNotification(self, notification_id):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus)  # noqa: F841 (exported)
    name = dbus.service.BusName(NAME, bus)  # noqa: F841 (held for the name)
    loop = GLib.MainLoop()

    def on_input(_source, _condition):
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.quit()
            return False
        for line in chunk.decode().splitlines():
            if line.strip() == "ping":
                say(pong=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    say(ready=True)
    loop.run()


if __name__ == "__main__":
    main()
