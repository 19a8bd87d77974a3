#!/usr/bin/python3
"""The user's keyboard on a headless desktop whose seat has none: a keyboard through the desktop
portal's RemoteDesktop interface (on KDE the portal hands its keys to KWin's input, so they go through
the compositor's global shortcuts as a real keyboard's would). The desktop asks the user before it
grants the keyboard; the test answers that question itself (kde_consent.py).

It reports on standard output, one JSON object a line: {"asking": true} once the portal was asked,
{"ready": true} once the keyboard was granted, {"refused": response} if it was not, {"done": N} after
each command. On standard input it takes "down KEYSYM" and "up KEYSYM" (X keysyms as numbers) and
"tap KEYSYM".
"""
import json
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"
KEYBOARD = 1


def say(**record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Keyboard:
    def __init__(self, bus):
        self.bus = bus
        self.portal = dbus.Interface(bus.get_object(PORTAL, PATH), REMOTE_DESKTOP)
        self.session = None
        self.commands = 0

    def expect(self, token, then):
        """Calls `then(results)` once the request named `token` is answered with success."""
        sender = self.bus.get_unique_name().lstrip(":").replace(".", "_")
        path = f"/org/freedesktop/portal/desktop/request/{sender}/{token}"

        def answered(response, results):
            match.remove()
            if response != 0:
                say(refused=int(response))
                GLib.idle_add(LOOP.quit)
                return
            then(results)

        match = self.bus.add_signal_receiver(answered, "Response", "org.freedesktop.portal.Request", PORTAL, path)

    def start(self):
        self.expect("sonvera_keyboard_session", self.created)
        self.portal.CreateSession({"handle_token": "sonvera_keyboard_session", "session_handle_token": "sonvera_keyboard"})

    def created(self, results):
        self.session = dbus.ObjectPath(results["session_handle"])
        self.expect("sonvera_keyboard_devices", lambda results: self.ask())
        self.portal.SelectDevices(self.session, {"handle_token": "sonvera_keyboard_devices", "types": dbus.UInt32(KEYBOARD)})

    def ask(self):
        def started(results):
            if not (int(results.get("devices", 0)) & KEYBOARD):
                say(refused="no keyboard")
                GLib.idle_add(LOOP.quit)
                return
            say(ready=True)

        self.expect("sonvera_keyboard_start", started)
        self.portal.Start(self.session, "", {"handle_token": "sonvera_keyboard_start"})
        say(asking=True)

    def key(self, keysym, pressed):
        self.portal.NotifyKeyboardKeysym(self.session, {}, int(keysym), dbus.UInt32(1 if pressed else 0))

    def command(self, line):
        words = line.split()
        if not words:
            return
        if words[0] in ("down", "up"):
            self.key(int(words[1], 0), words[0] == "down")
        elif words[0] == "tap":
            self.key(int(words[1], 0), True)
            self.key(int(words[1], 0), False)
        self.commands += 1
        say(done=self.commands)


def main():
    DBusGMainLoop(set_as_default=True)
    keyboard = Keyboard(dbus.SessionBus())
    keyboard.start()

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            LOOP.quit()
            return False
        keyboard.command(line)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
    LOOP.run()


LOOP = GLib.MainLoop()

if __name__ == "__main__":
    main()
