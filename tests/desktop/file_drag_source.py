#!/usr/bin/python3
"""A GTK window that offers files to drag, the drag source of the drag-and-drop tests.

Usage: file_drag_source.py FILE...  The window "file drag source" is one area; a drag started on it
carries the files as a URI list. It reports on standard output, one JSON object a line: {"begin": true}
when a drag starts, {"sent": n} when the target took the data (n files), and {"end": true} when the
drag is over, whether it was dropped or not.
"""
import json
import sys
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def say(**record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def main():
    uris = [Path(name).resolve().as_uri() for name in sys.argv[1:]]
    window = Gtk.Window(title="file drag source")
    window.set_default_size(200, 200)
    window.move(0, 0)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="drag me"))
    window.add(area)
    window.connect("destroy", Gtk.main_quit)

    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    area.drag_source_add_uri_targets()

    def on_get(_widget, _context, data, _info, _time):
        data.set_uris(uris)
        say(sent=len(uris))

    area.connect("drag-begin", lambda *_: say(begin=True))
    area.connect("drag-data-get", on_get)
    area.connect("drag-end", lambda *_: say(end=True))
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
