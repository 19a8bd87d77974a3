#!/usr/bin/python3
"""The recording overlay follows the pointer across two monitors side by side (1280x800 each).

Run inside tests/desktop/with_openbox_display --two-monitors. The placement is the one of the single
monitor case, moved to the monitor under the pointer.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_overlay_desktop_test import Probe, check, failures, overlay_geometry, pump, x  # noqa: E402


def shown_at(probe, mode, pointer, want):
    subprocess.run(["xdotool", "mousemove", str(pointer[0]), str(pointer[1])], timeout=20)
    probe.send("show " + mode)
    placed = lambda: (overlay_geometry().get("Absolute upper-left X"),  # noqa: E731
                      overlay_geometry().get("Absolute upper-left Y")) == want
    pump(10, lambda: overlay_geometry().get("Map State") == "IsViewable" and placed())
    geometry = overlay_geometry()
    check(geometry.get("Map State") == "IsViewable" and placed(),
          f"{mode} overlay with the pointer at {pointer} sits at {want}: {geometry}")
    probe.send("hide")
    pump(5, lambda: overlay_geometry().get("Map State") != "IsViewable")


def main():
    program, resources = sys.argv[1], sys.argv[2]
    monitors = x(["xrandr", "--listmonitors"])
    check("Monitors: 2" in monitors, f"two monitors: {monitors.strip()}")
    probe = Probe(program, resources)
    check(pump(30, lambda: probe.seen("ready")), "the probe created its overlay")

    shown_at(probe, "recording", (1900, 400), ("1792", "735"))  # right monitor, bottom centre
    shown_at(probe, "recording", (300, 300), ("512", "735"))  # left monitor, bottom centre
    probe.send("position top")
    shown_at(probe, "streaming", (2500, 790), ("1720", "46"))  # right monitor, top centre, 400x120

    probe.process.stdin.write("quit\n")
    probe.process.stdin.flush()
    probe.process.wait(timeout=20)
    print(f"{len(failures)} failures", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
