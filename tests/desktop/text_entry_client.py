#!/usr/bin/python3
"""A GTK window with one text entry, the front application of the text output tests.

It reports on standard output, one JSON object a line: {"focus": true} once the entry has the keyboard
focus, {"key": "press"|"release", "name": keyval name} for every key event, {"activate": text} when
Return is pressed in the entry, {"pasted": text} after a slow paste and {"focus_lost": true} each time
its window stops being the active one after the entry had the focus. On standard input it takes
"text" (answers {"text": entry text}) and "clear" (answers {"cleared": true}).

--slow-paste MS: the entry handles the paste chords itself and reads the clipboard only MS milliseconds
after the chord, as a busy application would.
--report-changes: also {"changed": entry text, "at": monotonic seconds} after every change of the entry.
"""
import argparse
import json
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(**record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--slow-paste", type=int, default=0)
    parser.add_argument("--report-changes", action="store_true")
    options = parser.parse_args()

    window = Gtk.Window(title="text entry client")
    window.set_default_size(400, 80)
    entry = Gtk.Entry()
    window.add(entry)
    window.connect("destroy", Gtk.main_quit)

    focused = {"said": False}

    def on_focus(*_):
        if not focused["said"]:
            focused["said"] = True
            say(focus=True)
        return False

    def paste_later():
        clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)

        def received(_clipboard, text):
            text = text or ""
            entry.insert_text(text, entry.get_position())
            entry.set_position(entry.get_position() + len(text))
            say(pasted=text)

        clipboard.request_text(received)
        return False

    def on_key(_widget, event, direction):
        say(key=direction, name=Gdk.keyval_name(event.keyval) or str(event.keyval))
        if direction == "press" and options.slow_paste > 0:
            ctrl = event.state & Gdk.ModifierType.CONTROL_MASK
            shift = event.state & Gdk.ModifierType.SHIFT_MASK
            name = Gdk.keyval_name(Gdk.keyval_to_lower(event.keyval))
            if (ctrl and name == "v") or (shift and name == "Insert"):
                GLib.timeout_add(options.slow_paste, paste_later)
                return True
        return False

    window.connect("key-press-event", on_key, "press")
    window.connect("key-release-event", on_key, "release")
    entry.connect("focus-in-event", on_focus)
    entry.connect("activate", lambda e: say(activate=e.get_text()))
    if options.report_changes:
        entry.connect("changed", lambda e: say(changed=e.get_text(), at=time.monotonic()))

    def on_input(source, _condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        command = line.strip()
        if command == "text":
            say(text=entry.get_text())
        elif command == "clear":
            entry.set_text("")
            say(cleared=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    window.show_all()
    window.present()
    entry.grab_focus()
    if entry.has_focus() and window.is_active():
        on_focus()
    def on_active(w, _p):
        if w.is_active():
            if entry.has_focus():
                on_focus()
        elif focused["said"]:
            say(focus_lost=True)

    window.connect("notify::is-active", on_active)
    Gtk.main()


if __name__ == "__main__":
    main()
