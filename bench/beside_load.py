#!/usr/bin/env python3
"""Runs one benchmark command beside a load of bench/under_load.py, for the benchmarks without a --load
option of their own:

    bench/beside_load.py spin|heavy COMMAND [ARGS...]

One load generator runs per CPU this process may use, pinned there; the command inherits the same CPUs, so
under `taskset -c 12,13` a 2-thread benchmark shares CPUs 12 and 13 with two generators. The load starts
before the command and stops when it ends; the command's exit status is this script's.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import under_load  # noqa: E402


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("spin", "heavy"):
        sys.exit(__doc__.strip())
    kind, command = sys.argv[1], sys.argv[2:]
    cpus = os.sched_getaffinity(0)
    with tempfile.TemporaryDirectory() as folder:
        loads = under_load.start_on(kind, cpus, folder)
        try:
            before = os.getloadavg()[0]
            status = subprocess.run(command).returncode
            after = os.getloadavg()[0]
        finally:
            under_load.stop(loads)
    print("beside the %s load on CPUs %s: load average %.1f before, %.1f after"
          % (kind, ",".join(str(c) for c in sorted(cpus)), before, after), file=sys.stderr)
    sys.exit(status)


if __name__ == "__main__":
    main()
