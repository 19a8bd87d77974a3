#!/usr/bin/env python3
"""Recognition on a busy machine: dictation latency and file-job time of every installed model through
the application's worker, idle and beside two kinds of load, with the loaded/idle ratios.

    bench/under_load.py [BUILD_DIR] [--runs N] [--only NAME,...] [--conditions idle,spin,heavy]

Conditions, each a separate run of build/<type>/bench/under_load_bench:
  idle   nothing else runs (apart from what the machine already runs: say so when you quote it);
  spin   N plain busy loops at normal priority, N = the CPUs this process may use;
  heavy  onnxruntime-node transcribing Moonshine base in a loop on N threads (bench/under_load_heavy.mjs).
Run it under taskset to confine the benchmark and its load to some CPUs; the loads inherit the mask.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.path.join(os.environ.get("SONVERA_CACHE") or os.path.expanduser("~/.cache/sonvera"), "models")
HEAVY_TEXT = ("The committee met on Monday to discuss the new budget. Most members agreed that the "
              "library needs a larger reading room and longer opening hours.")


def spin_loads(count):
    return [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(count)]


def heavy_load(count, folder):
    raw, wav = os.path.join(folder, "raw.wav"), os.path.join(folder, "heavy.wav")
    subprocess.run(["espeak-ng", "-v", "en", "-w", raw, HEAVY_TEXT], check=True)
    subprocess.run(["sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
    script = os.path.join(ROOT, "bench", "under_load_heavy.mjs")
    process = subprocess.Popen(
        ["node", script, os.path.join(CACHE, "onnx", "moonshine-base"),
         os.path.join(CACHE, "onnx", "llama-tokenizer", "vocabulary.txt"), wav, str(count)],
        stdout=subprocess.PIPE, text=True)
    # Measure only once the neighbour computes: its first pass has loaded its sessions.
    first = process.stdout.readline()
    if not first:
        sys.exit("the heavy load did not start")
    return [process]


def start_on(kind, cpus, folder):
    """The loads of `kind` ("spin" or "heavy"), one generator per CPU of `cpus`, pinned there (they inherit
    the mask set around their start), once they compute."""
    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        loads = spin_loads(len(cpus)) if kind == "spin" else heavy_load(len(cpus), folder)
    finally:
        os.sched_setaffinity(0, own)
    time.sleep(1.0)
    return loads


def stop(processes):
    for p in processes:
        p.send_signal(signal.SIGKILL)
    for p in processes:
        p.wait()


def run_condition(build, condition, args, cpus):
    with tempfile.TemporaryDirectory() as folder:
        loads = []
        if condition == "spin":
            loads = spin_loads(cpus)
        elif condition == "heavy":
            loads = heavy_load(cpus, folder)
        command = [os.path.join(build, "bench", "under_load_bench"), "--runs", str(args.runs)]
        if args.only:
            command += ["--only", args.only]
        try:
            time.sleep(1.0 if loads else 0.0)
            before = os.getloadavg()[0]
            out = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True).stdout
            after = os.getloadavg()[0]
        finally:
            stop(loads)
    rows = {}
    for line in out.splitlines():
        if line.startswith("{"):
            row = json.loads(line)
            rows[row["model"]] = row
    return rows, (before, after)


def ratio(value, idle):
    return "%.1fx" % (value / idle) if idle > 0 and value > 0 else "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="")
    parser.add_argument("--conditions", default="idle,spin,heavy")
    args = parser.parse_args()
    cpus = len(os.sched_getaffinity(0))
    conditions = args.conditions.split(",")
    results = {}
    for condition in conditions:
        rows, load = run_condition(args.build, condition, args, cpus)
        results[condition] = rows
        print("%s: load average %.1f before, %.1f after" % (condition, load[0], load[1]), file=sys.stderr)
        for model, row in sorted(rows.items()):
            print("  %s: dictation %.0f ms, file %.2f s, %d failures"
                  % (model, row["dictation_median_ms"], row["file_median_ms"] / 1000, row["failures"]),
                  file=sys.stderr, flush=True)

    print("Busy-machine benchmark: %d CPUs, median of %d; dictation = 5 s, file = 60 s" % (cpus, args.runs))
    print()
    header = "| model |"
    rule = "|---|"
    for kind in ("dictation ms", "file s"):
        for condition in conditions:
            header += " %s %s |" % (kind, condition)
            rule += "---:|"
    print(header + " failures |")
    print(rule + "---:|")
    models = sorted({m for rows in results.values() for m in rows})
    for model in models:
        line = "| %s |" % model
        failures = 0
        for key, scale in (("dictation_median_ms", 1.0), ("file_median_ms", 1000.0)):
            idle = results.get("idle", {}).get(model, {}).get(key, 0.0)
            for condition in conditions:
                row = results[condition].get(model)
                if row is None:
                    line += " missing |"
                    continue
                value = row[key]
                cell = ("%.0f" if scale == 1.0 else "%.2f") % (value / scale)
                if condition != "idle" and "idle" in results:
                    cell += " (%s)" % ratio(value, idle)
                line += " %s |" % cell
        for condition in conditions:
            row = results[condition].get(model)
            failures += row["failures"] if row else 0
        print(line + " %d |" % failures)
    print()
    for condition in conditions:
        for model, row in sorted(results[condition].items()):
            for error in row["errors"]:
                print("- %s, %s: %s" % (model, condition, error))
    idle = results.get("idle") or next(iter(results.values()))
    for model, row in sorted(idle.items()):
        print("- %s: \"%s\"" % (model, row["dictation_text"]))


if __name__ == "__main__":
    main()
