#!/usr/bin/python3
"""The tray item and the recording overlay on a real X server with openbox and a private D-Bus.

A StatusNotifierWatcher double owns the watcher name; the probe host registers its item there, and the
test reads the item's icon and its dbusmenu layout, clicks entries, and checks the overlay window with
xwininfo, xprop and xdotool. Run inside tests/desktop/with_openbox_display.
"""
import os
import subprocess
import sys
import threading

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "desktop"))
from tray_host import Watcher, layout, prop, pump, visible_entries  # noqa: E402

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


class Probe:
    def __init__(self, program, resources):
        self.process = subprocess.Popen([program, resources], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def seen(self, text):
        with self.lock:
            return text in self.lines

    def take(self, text):
        with self.lock:
            if text in self.lines:
                self.lines.remove(text)
                return True
            return False

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return pump(20, lambda: self.take("ok"))


def labels(entries):
    return ["-" if e["type"] == "separator" else e["label"] for e in entries]


def wait_layout(bus, name, menu_path, want):
    got = []

    def matches():
        nonlocal got
        try:
            got = labels(visible_entries(layout(bus, name, menu_path)))
        except GLib.Error:
            return False
        return want(got)

    pump(10, matches)
    return got


def click(bus, name, menu_path, item_id):
    bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)), None,
                  Gio.DBusCallFlags.NONE, 5000, None)


def x(command):
    return subprocess.run(command, capture_output=True, text=True, timeout=20).stdout


def overlay_geometry():
    info = x(["xwininfo", "-name", "Recording"])
    values = {}
    for line in info.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height", "Map State"):
            if line.startswith(key + ":"):
                values[key] = line.split(":", 1)[1].strip()
    return values


def main():
    program, resources = sys.argv[1], sys.argv[2]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus)
    check(pump(10, lambda: watcher.owned), "the watcher double owns org.kde.StatusNotifierWatcher")

    # The application being dictated into keeps the keyboard focus throughout.
    client = Gtk.Window(title="dictation target")
    entry = Gtk.Entry()
    client.add(entry)
    client.set_default_size(300, 80)
    client.show_all()
    pump(1)
    client_id = x(["xdotool", "search", "--name", "dictation target"]).split()[0]
    subprocess.run(["xdotool", "windowactivate", "--sync", client_id], timeout=20)
    pump(0.5)

    probe = Probe(program, resources)
    check(pump(30, lambda: probe.seen("ready")), "the probe created its overlay")
    check(pump(10, lambda: watcher.items), "the tray item registered with the watcher")
    name, path = watcher.items[0]
    item = "org.kde.StatusNotifierItem"

    def icon():
        return prop(bus, name, path, item, "IconName")

    first_icon = icon()
    menu_path = prop(bus, name, path, item, "Menu")
    english = ["Sonvera v1.0.2", "-", "Copy Last Transcript", "Transcribe File...", "-", "Model", "Unload Model",
               "-", "Settings...", "Check for Updates...", "-", "Quit"]
    got = wait_layout(bus, name, menu_path, lambda g: g == english)
    check(got == english, f"idle menu in English: {got}")
    check(prop(bus, name, path, item, "Status") == "Active", "the item is active")

    probe.send("state recording")
    check(pump(5, lambda: icon() != first_icon), "the icon changes when recording starts")
    busy = wait_layout(bus, name, menu_path, lambda g: "Cancel" in g)
    check(busy[:3] == ["Sonvera v1.0.2", "-", "Cancel"] and "Model" not in busy, f"recording menu: {busy}")
    recording_icon = icon()
    probe.send("state transcribing")
    check(pump(5, lambda: icon() not in (first_icon, recording_icon)), "the icon changes for transcribing")
    probe.send("state idle")

    probe.send("models base=Base,tiny=Tiny")
    probe.send("lang de")
    german = wait_layout(bus, name, menu_path, lambda g: "Beenden" in g)
    check("Einstellungen..." in german and german[-1] == "Beenden", f"menu in German: {german}")

    entries = visible_entries(layout(bus, name, menu_path))
    by_label = {e["label"]: e for e in entries}
    click(bus, name, menu_path, by_label["Einstellungen..."]["id"])
    check(pump(5, lambda: probe.take("show_main_window")), "Settings reaches the handler")
    click(bus, name, menu_path, by_label["Datei transkribieren..."]["id"])
    check(pump(5, lambda: probe.take("event transcribe-file-requested")), "Transcribe File emits its event")
    check(by_label["Beenden"]["shortcut"] == [["Super", "q"]], f"Quit has its shortcut: {by_label['Beenden']}")
    check(by_label["Einstellungen..."]["shortcut"] == [["Super", "comma"]],
          f"Settings has its shortcut: {by_label['Einstellungen...']}")
    submenu = by_label["Modell"]["children"]
    check([c["label"] for c in submenu] == ["Base", "Tiny"], f"model submenu: {submenu}")
    click(bus, name, menu_path, submenu[1]["id"])
    check(pump(5, lambda: probe.take("switch tiny")), "a model entry switches the model")
    probe.send("select tiny")
    selected = wait_layout(bus, name, menu_path, lambda g: "Tiny" in g)
    check("Tiny" in selected, f"the submenu is titled by the selected model: {selected}")
    entries = visible_entries(layout(bus, name, menu_path))
    by_label = {e["label"]: e for e in entries}
    checks = [(c["label"], c["toggle"]) for c in by_label["Tiny"]["children"]]
    check(checks == [("Base", 0), ("Tiny", 1)], f"the check mark is on the selected model: {checks}")
    click(bus, name, menu_path, by_label["Beenden"]["id"])
    check(pump(5, lambda: probe.take("menu quit")), "Quit reaches the handler")

    # Overlay: bottom of the display, then top, in the streaming size.
    subprocess.run(["xdotool", "mousemove", "600", "400"], timeout=20)
    probe.send("show recording")
    pump(10, lambda: overlay_geometry().get("Map State") == "IsViewable")
    geometry = overlay_geometry()
    check(geometry.get("Map State") == "IsViewable", f"overlay shown: {geometry}")
    check((geometry.get("Width"), geometry.get("Height")) == ("256", "50"), f"overlay size 256x50: {geometry}")
    check(geometry.get("Absolute upper-left X") == "512" and geometry.get("Absolute upper-left Y") == "735",
          f"overlay at the bottom centre (512, 735): {geometry}")
    state = x(["xprop", "-name", "Recording", "_NET_WM_STATE"])
    for flag in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"):
        check(flag in state, f"{flag} set: {state.strip()}")
    # Sticky: openbox records "on every desktop" as desktop 0xFFFFFFFF instead of the state atom.
    desktop = x(["xprop", "-name", "Recording", "_NET_WM_DESKTOP"])
    check("_NET_WM_STATE_STICKY" in state or "4294967295" in desktop,
          f"on every desktop: {state.strip()} {desktop.strip()}")
    focus = x(["xdotool", "getwindowfocus"]).strip()
    check(focus == client_id, f"the focus stays on the client ({focus} vs {client_id})")

    probe.send("position top")
    probe.send("show streaming")
    pump(10, lambda: overlay_geometry().get("Width") == "400")
    geometry = overlay_geometry()
    check((geometry.get("Width"), geometry.get("Height")) == ("400", "120"), f"streaming size: {geometry}")
    check(geometry.get("Absolute upper-left X") == "440" and geometry.get("Absolute upper-left Y") == "46",
          f"overlay at the top centre (440, 46): {geometry}")

    probe.send("level 0.1,0.9,0.4")
    shots = os.environ.get("TRAY_OVERLAY_SHOTS")
    if shots:
        subprocess.run(["import", "-window", "root", "-crop", "400x120+440+46", os.path.join(shots, "level.png")])

    probe.send("hide")
    probe.send("show recording")  # within the hide delay: stays up
    pump(0.6)
    check(overlay_geometry().get("Map State") == "IsViewable", "a show within 300 ms keeps the overlay up")
    probe.send("hide")
    check(pump(5, lambda: overlay_geometry().get("Map State") != "IsViewable"), "a hide alone hides the overlay")
    check(x(["xdotool", "getwindowfocus"]).strip() == client_id, "the focus is still on the client")

    # Without a tray host the icon cannot be seen, so the app must stay reachable another way.
    probe.send("shown")
    check(probe.take("shown true"), "the tray counts as shown while the watcher is there")
    watcher.leave()
    pump(1)
    probe.send("shown")
    check(probe.take("shown false"), "the tray counts as not shown once the watcher is gone")

    probe.process.stdin.write("quit\n")
    probe.process.stdin.flush()
    probe.process.wait(timeout=20)
    print(f"{len(failures)} failures", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
