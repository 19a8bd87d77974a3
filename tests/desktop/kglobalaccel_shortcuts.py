#!/usr/bin/python3
"""Prints, as one JSON object, the global shortcuts KDE's kglobalaccel holds on the session bus: for each
component its unique name and, for each action, its friendly name and its keys (Qt key codes, modifiers
included), as System Settings' shortcut page reads them."""
import json

import dbus

bus = dbus.SessionBus()
accel = dbus.Interface(bus.get_object("org.kde.kglobalaccel", "/kglobalaccel"), "org.kde.KGlobalAccel")
held = {}
for path in accel.allComponents():
    component = dbus.Interface(bus.get_object("org.kde.kglobalaccel", path), "org.kde.kglobalaccel.Component")
    actions = {}
    # (unique name, friendly name, component unique name, component friendly name, context unique
    # name, context friendly name, keys, default keys)
    for info in component.allShortcutInfos():
        actions[str(info[0])] = {"description": str(info[1]), "keys": [int(k) for k in info[6]]}
    held[str(path).rsplit("/", 1)[-1]] = actions
print(json.dumps(held, ensure_ascii=False))
