#!/usr/bin/python3
"""Runs inside a terminal emulator (xterm, foot) as the terminal front application of the dictation
tests: its terminal in raw mode, so every byte the terminal sends arrives as it is (a pasted or typed
text, or a literal Ctrl+V as 0x16), and focus reporting switched on, so the terminal says when it has
the keyboard focus.

It appends JSON lines to the file given as its argument: {"ready": true}, {"focus": true} or
{"focus_lost": true} on the terminal's focus reports, and {"text": all text received so far} after
each read (control characters kept, focus reports taken out).
"""
import json
import os
import sys
import termios
import tty

FOCUS_IN = b"\x1b[I"
FOCUS_OUT = b"\x1b[O"


def main():
    out = open(sys.argv[1], "a", encoding="utf-8")

    def say(**record):
        out.write(json.dumps(record) + "\n")
        out.flush()

    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    tty.setraw(fd)
    try:
        os.write(sys.stdout.fileno(), b"\x1b[?1004h")
        say(ready=True)
        received = b""
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            while FOCUS_IN in chunk or FOCUS_OUT in chunk:
                i, o = chunk.find(FOCUS_IN), chunk.find(FOCUS_OUT)
                first = min(x for x in (i, o) if x >= 0)
                say(**({"focus": True} if first == i else {"focus_lost": True}))
                chunk = chunk[:first] + chunk[first + 3:]
            if chunk:
                received += chunk
                say(text=received.decode("utf-8", "replace"))
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


if __name__ == "__main__":
    main()
