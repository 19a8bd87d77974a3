#!/usr/bin/python3
"""A stand-in for the desktop portal's GlobalShortcuts interface on the session bus, as the portal
documents it: CreateSession, BindShortcuts and ListShortcuts answer through Request objects' Response
signals, the session has Close, and Activated / Deactivated are emitted on command.

It reports on standard output, one JSON object a line: {"ready": true} once it owns its name,
{"bound": [[id, preferred_trigger, description], ...]} after a binding, {"closed": session path}.
On standard input it takes "activate ID", "deactivate ID" (for the open session whose accepted
binding holds that ID, the latest one where several do), "refuse" (the next binding, or with --remote-desktop the next Start, is refused as if the
user cancelled it), "hold" (the next request's Response waits, reported as {"held": request path}, until
"release"), "keyless" (the next binding is accepted with no shortcut in the answer, as KDE Plasma 5
answers: it binds no key and opens its shortcut settings for the user) and "ping" (answered
{"pong": true}, so that every report before it has been read).

The object also offers the host-application Registry: Register reports {"registered": app id}, and, as
the portal does, refuses a connection that has made a request already.

--remote-desktop: the object also offers the RemoteDesktop interface, forwarding each session and its
keyboard to the compositor's own remote-desktop service (org.gnome.Mutter.RemoteDesktop): CreateSession
makes a Mutter session, Start starts it, NotifyKeyboardKeysym / NotifyKeyboardKeycode go to it, Close
stops it. It reports {"started": session path} and {"stopped": session path}. "wake" on standard input
presses and releases Shift through a session of its own: a headless Mutter's seat has no keyboard until
the first key event, and a window gets the keyboard focus only once there is one.
"""
import argparse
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
REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"
REGISTRY = "org.freedesktop.host.portal.Registry"
MUTTER = "org.gnome.Mutter.RemoteDesktop"
MUTTER_SESSION = "org.gnome.Mutter.RemoteDesktop.Session"
KEYBOARD = 1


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
        for holders in HOLDERS.values():
            if self.path in holders:
                holders.remove(self.path)


# Shortcut id -> the paths of the open sessions whose accepted binding holds it, oldest first.
HOLDERS = {}


class RemoteSession(Session):
    """A portal session that stands for one session of the compositor's remote-desktop service."""

    def __init__(self, bus, path, mutter):
        super().__init__(bus, path)
        self.mutter = mutter
        self.types = 0

    def stop(self):
        if self.mutter is not None:
            try:
                self.mutter.Stop(dbus_interface=MUTTER_SESSION)
            except dbus.DBusException:
                pass
            say(stopped=self.path)
            self.mutter = None

    @dbus.service.method("org.freedesktop.portal.Session")
    def Close(self):
        self.stop()
        super().Close()


def mutter_session(bus):
    service = bus.get_object(MUTTER, "/org/gnome/Mutter/RemoteDesktop")
    path = service.CreateSession(dbus_interface=MUTTER)
    return bus.get_object(MUTTER, path)


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.refuse_next = False
        self.hold_next = False
        self.held = None
        self.keyless_next = False
        self.session = None
        self.bound_session = None
        self.bound = []
        self.requested = set()

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="", sender_keyword="sender")
    def Register(self, app_id, options, sender=None):
        if sender in self.requested:
            raise dbus.exceptions.DBusException("Connection already associated with an application ID",
                                                name="org.freedesktop.portal.Error.Failed")
        say(registered=str(app_id))

    def answer(self, sender, options, response, results):
        self.requested.add(sender)
        token = str(options.get("handle_token", "t"))
        path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
        request = Request(self.bus, path)

        def respond():
            request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        if self.hold_next:
            self.hold_next = False
            self.held = respond
            GLib.idle_add(lambda: say(held=path) and False)
        else:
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
        for shortcut_id, _, _ in self.bound:
            HOLDERS.setdefault(shortcut_id, []).append(str(session))
        say(bound=self.bound, session=self.bound_session)
        given = dbus.Array(
            [dbus.Struct((i, dbus.Dictionary({"description": d, "trigger_description": t or "unset"},
                                             signature="sv"))) for i, t, d in self.bound],
            signature="(sa{sv})")
        if self.keyless_next:
            self.keyless_next = False
            given = dbus.Array([], signature="(sa{sv})")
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


class RemoteDesktopPortal(Portal):
    def __init__(self, bus):
        super().__init__(bus)
        self.remote_sessions = {}

    def remote(self, session):
        found = self.remote_sessions.get(str(session))
        if found is None or found.mutter is None:
            raise dbus.DBusException("no such session", name="org.freedesktop.DBus.Error.AccessDenied")
        return found

    @dbus.service.method(REMOTE_DESKTOP, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        token = str(options.get("session_handle_token", "s"))
        path = "%s/session/%s/%s" % (PATH, sender_part(sender), token)
        self.remote_sessions[path] = RemoteSession(self.bus, path, mutter_session(self.bus))
        return self.answer(sender, options, 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        self.remote(session).types = int(options.get("types", 0))
        return self.answer(sender, options, 0, {})

    @dbus.service.method(REMOTE_DESKTOP, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent_window, options, sender=None):
        remote = self.remote(session)
        if self.refuse_next:
            self.refuse_next = False
            return self.answer(sender, options, 1, {})
        remote.mutter.Start(dbus_interface=MUTTER_SESSION)
        say(started=str(session))
        return self.answer(sender, options, 0, {"devices": dbus.UInt32(remote.types & KEYBOARD)})

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}iu")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        self.remote(session).mutter.NotifyKeyboardKeysym(dbus.UInt32(keysym), bool(state),
                                                         dbus_interface=MUTTER_SESSION)

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}iu")
    def NotifyKeyboardKeycode(self, session, options, keycode, state):
        self.remote(session).mutter.NotifyKeyboardKeycode(dbus.UInt32(keycode), bool(state),
                                                          dbus_interface=MUTTER_SESSION)

    def wake(self):
        waker = mutter_session(self.bus)
        waker.Start(dbus_interface=MUTTER_SESSION)
        for state in (True, False):
            waker.NotifyKeyboardKeysym(dbus.UInt32(0xffe1), state, dbus_interface=MUTTER_SESSION)
        self.waker = waker
        say(awake=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--remote-desktop", action="store_true")
    arguments = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = RemoteDesktopPortal(bus) if arguments.remote_desktop else Portal(bus)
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
        if words and words[0] in ("activate", "deactivate") and len(words) == 2 and HOLDERS.get(words[1]):
            signal = portal.Activated if words[0] == "activate" else portal.Deactivated
            session = HOLDERS[words[1]][-1]
            signal(dbus.ObjectPath(session), words[1], dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))
        elif words == ["ping"]:
            say(pong=True)
        elif words == ["wake"] and arguments.remote_desktop:
            portal.wake()
        elif words == ["hold"]:
            portal.hold_next = True
            say(holding=True)
        elif words == ["release"] and portal.held:
            respond, portal.held = portal.held, None
            respond()
        elif words == ["refuse"]:
            portal.refuse_next = True
            say(refusing=True)
        elif words == ["keyless"]:
            portal.keyless_next = True
            say(keyless=True)

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    say(ready=True)
    loop.run()


if __name__ == "__main__":
    main()
