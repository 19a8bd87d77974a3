#!/usr/bin/python3
"""Another client of the session bus sending a desktop portal's signals as if it were the portal.

  forge_signal.py response PATH SESSION   a Request's Response on PATH that names SESSION as created
  forge_signal.py activated SESSION ID    the GlobalShortcuts Activated signal of shortcut ID

It exits once the bus has the message.
"""
import sys

import dbus
import dbus.lowlevel

PATH = "/org/freedesktop/portal/desktop"


def main():
    kind = sys.argv[1]
    bus = dbus.SessionBus()
    if kind == "response":
        message = dbus.lowlevel.SignalMessage(sys.argv[2], "org.freedesktop.portal.Request", "Response")
        message.append(dbus.UInt32(0), dbus.Dictionary({"session_handle": dbus.ObjectPath(sys.argv[3])}, signature="sv"),
                       signature="ua{sv}")
    elif kind == "activated":
        message = dbus.lowlevel.SignalMessage(PATH, "org.freedesktop.portal.GlobalShortcuts", "Activated")
        message.append(dbus.ObjectPath(sys.argv[2]), sys.argv[3], dbus.UInt64(0), dbus.Dictionary({}, signature="sv"),
                       signature="osta{sv}")
    else:
        sys.exit("unknown signal " + kind)
    bus.send_message(message)
    bus.flush()
    # A round trip to the bus: everything sent before it has been routed.
    bus.get_unique_name()
    dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus").GetId()


if __name__ == "__main__":
    main()
