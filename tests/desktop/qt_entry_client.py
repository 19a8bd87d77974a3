#!/usr/bin/python3
"""A Qt window with one line entry, the Qt front application of the dictation tests; it speaks the
protocol of text_entry_client.py: {"focus": true} once the entry has the keyboard focus and
{"focus_lost": true} each time its window stops being the active one after that; on standard input
"text" (answers {"text": entry text}) and "clear" (answers {"cleared": true})."""
import json
import os
import sys

from PyQt5.QtCore import QSocketNotifier
from PyQt5.QtWidgets import QApplication, QLineEdit


def say(**record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    app = QApplication(sys.argv)
    entry = QLineEdit()
    entry.setWindowTitle("qt entry client")
    entry.resize(400, 60)
    state = {"focused": False, "pending": b""}

    def on_focus_change(_old, _new):
        try:
            active = entry.isActiveWindow() and entry.hasFocus()
        except RuntimeError:  # the window is gone: the client is ending
            return
        if active and not state["focused"]:
            state["focused"] = True
            say(focus=True)
        elif not active and state["focused"]:
            state["focused"] = False
            say(focus_lost=True)

    app.focusChanged.connect(on_focus_change)
    app.applicationStateChanged.connect(lambda _s: on_focus_change(None, None))

    def on_input():
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            app.quit()
            return
        state["pending"] += chunk
        while b"\n" in state["pending"]:
            line, state["pending"] = state["pending"].split(b"\n", 1)
            command = line.decode().strip()
            if command == "text":
                say(text=entry.text())
            elif command == "clear":
                entry.clear()
                say(cleared=True)

    notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
    notifier.activated.connect(on_input)
    entry.show()
    entry.activateWindow()
    entry.raise_()
    entry.setFocus()
    app.exec_()


if __name__ == "__main__":
    main()
