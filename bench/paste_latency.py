#!/usr/bin/env python3
"""Release-to-text in the real application: the shortcut is held while espeak-ng speech plays into a
private PulseAudio source, then released; the time from the release to the text appearing in a GTK entry
in front is taken, with the parts the application's log gives (recording stop, transcription, the paste
step and its stages). One warm-up dictation, then the median of N, per model and condition.

    tests/desktop/with_openbox_display /usr/bin/python3 bench/paste_latency.py PROGRAM MODEL_CACHE
        [--runs N] [--models tiny,base] [--conditions idle,spin,heavy] [--cpus 2]

The benchmark, the application and its worker, and the load run on the first --cpus CPUs this process
may use (so the worker picks that many threads); run it under taskset to choose them. Conditions are
those of bench/under_load.py: idle, spin (one busy loop per CPU) and heavy (onnxruntime-node transcribing
Moonshine base on every CPU). The release instant is taken just before xdotool sends the key release,
so the figures include xdotool's start (a few milliseconds).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "src", "app", "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import app_desktop_test as desk  # noqa: E402
import under_load  # noqa: E402

MODELS = {"tiny": "moonshine-tiny-Q8_0.gguf", "base": "moonshine-base-Q8_0.gguf"}
SENTENCE = desk.SENTENCE
# Moments of a dictation, each the first line after the release that holds the text: the log is flushed
# line by line, and a watcher notes when each line appears.
MARKS = [
    ("release seen", "state=Released"),
    ("stopped", "TranscribeAction::stop completed"),
    ("samples", "Recording stopped and samples retrieved"),
    ("recognised", "x real-time)"),
    ("stored", "Saved history entry"),
    ("paste start", "Using paste method:"),
    ("paste end", "Text pasted successfully"),
]
PASTE_PARTS = re.compile(r"Clipboard paste: (.*)")


class LogWatcher:
    """Notes the monotonic instant at which each line of the application's log appears."""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        offset, partial = 0, b""
        while self.running:
            try:
                with open(self.path, "rb") as f:
                    f.seek(offset)
                    data = f.read()
            except OSError:
                data = b""
            now = time.monotonic()
            if data:
                offset += len(data)
                chunks = (partial + data).split(b"\n")
                partial = chunks.pop()
                with self.lock:
                    self.lines.extend((now, c.decode("utf-8", "replace")) for c in chunks)
            time.sleep(0.002)

    def since(self, moment):
        with self.lock:
            return [(at, line) for at, line in self.lines if at >= moment]

    def count(self, text):
        with self.lock:
            return sum(1 for _, line in self.lines if text in line)

    def stop(self):
        self.running = False
        self.thread.join(2)


def text_arrival(client, since):
    """The monotonic instant of the first change of the entry after `since`, and the settled text."""
    with client.lock:
        changes = [r for r in client.records if "changed" in r and r["at"] >= since and r["changed"]]
    return (changes[0]["at"], changes[-1]["changed"]) if changes else (None, "")


def peak_memory_mb(pid):
    """VmHWM of a process and of each of its descendants (the worker), in MiB, keyed by command name."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except (OSError, IndexError):
                pass
    peaks, todo = {}, [pid]
    while todo:
        current = todo.pop()
        todo.extend(children.get(current, []))
        try:
            with open(f"/proc/{current}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            name = status["Name"].strip()
            peaks[name if name not in peaks else f"{name} {current}"] = int(status["VmHWM"].split()[0]) / 1024
        except (OSError, KeyError, ValueError):
            pass
    return peaks


def one_dictation(client, pulse, pcm, log):
    client.process.stdin.write("clear\n")
    client.process.stdin.flush()
    desk.wait_for(5, lambda: client.has("cleared"))
    accepted, pasted = log.count("Recording request accepted"), log.count("Text pasted successfully")
    subprocess.run(["xdotool", "keydown", "alt+space"], timeout=10)
    desk.wait_for(10, lambda: log.count("Recording request accepted") > accepted)
    pulse.say(pcm)
    desk.wait_for(30, lambda: not pulse.speaking())
    time.sleep(0.4)
    released = time.monotonic()
    subprocess.run(["xdotool", "keyup", "alt+space"], timeout=10)
    desk.wait_for(60, lambda: log.count("Text pasted successfully") > pasted)
    time.sleep(0.3)
    arrived, text = text_arrival(client, released)
    lines = log.since(released)
    row = {"text": text, "text in entry": (arrived - released) * 1000 if arrived else None}
    for name, marker in MARKS:
        row[name] = next(((at - released) * 1000 for at, line in lines if marker in line), None)
    if row["text in entry"] is not None and row["paste start"] is not None:
        row["paste start to text"] = row["text in entry"] - row["paste start"]
    if row["recognised"] is not None and row["stored"] is not None:
        row["store"] = row["stored"] - row["recognised"]
    parts = [m.group(1) for _, line in lines for m in [PASTE_PARTS.search(line)] if m]
    row["paste_parts"] = parts[0] if parts else ""
    row["trace"] = [((at - released) * 1000, line) for at, line in lines
                    if arrived is None or at <= arrived + 0.05]
    return row


COLUMNS = ["release seen", "stopped", "samples", "recognised", "stored", "paste start", "text in entry",
           "paste end", "paste start to text"]


def run_model(program, cache, model_file, condition, runs, cpus, trace):
    desk.failures.clear()
    models = os.path.join(desk.data_dir(), "models")
    os.makedirs(models, exist_ok=True)
    shutil.copy(os.path.join(cache, model_file), os.path.join(models, model_file))
    repository = model_file.rsplit("-", 1)[0] + "-gguf"
    desk.write_settings({"onboarding_completed": True, "selected_model": f"sonvera/{repository}/{model_file}",
                         "spoken_languages": ["en"], "log_level": "debug", "audio_feedback": False})
    log_file = os.path.join(desk.data_dir(), "logs", "sonvera.log")
    if os.path.exists(log_file):
        os.remove(log_file)
    pcm = desk.speech_pcm(SENTENCE)
    pulse = desk.PulseServer()
    log = LogWatcher(log_file)
    app = client = None
    loads = []
    rows = []
    folder = tempfile.mkdtemp(prefix="paste-bench-")
    try:
        app = desk.App(program)
        if not desk.wait_for(90, lambda: log.count("Input simulator initialized successfully") > 0):
            sys.exit("the application did not set up its key synthesiser:\n" + app.text()[-3000:])
        client = desk.Client("--report-changes")
        desk.wait_for(20, lambda: desk.window_id("text entry client") is not None)
        subprocess.run(["xdotool", "windowactivate", "--sync", desk.window_id("text entry client")], timeout=20)
        desk.wait_for(20, lambda: client.has("focus"))
        if condition == "spin":
            loads = under_load.spin_loads(cpus)
        elif condition == "heavy":
            loads = under_load.heavy_load(cpus, folder)
        for index in range(runs + 1):
            row = one_dictation(client, pulse, pcm, log)
            kind = "warm-up" if index == 0 else f"run {index}"
            moments = ", ".join(f"{name} {cell(row.get(name))}" for name in COLUMNS)
            print(f"  {model_file} {condition} {kind}: {moments}; {row['paste_parts']}; {row['text']!r}",
                  file=sys.stderr, flush=True)
            if index > 0:
                rows.append(row)
            if trace:
                trace.write(f"# {model_file} {condition} {kind}: text in entry {cell(row['text in entry'])}\n")
                trace.writelines(f"{at:8.1f} {line}\n" for at, line in row["trace"])
        memory = peak_memory_mb(app.process.pid)
        for row in rows:
            row["memory"] = memory
    finally:
        under_load.stop(loads)
        if client:
            client.stop()
        if app:
            app.stop()
        pulse.stop()
        log.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return rows


def median(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(values) if values else None


def cell(value):
    return "-" if value is None else "%.0f" % value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    # The folder of the GGUF files (~/.cache/sonvera/models/gguf): the private desktop has its own HOME.
    parser.add_argument("cache")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--models", default="tiny,base")
    parser.add_argument("--conditions", default="idle,heavy")
    parser.add_argument("--cpus", type=int, default=2)
    # Every log line of each dictation from the release to the text, with its milliseconds since the release.
    parser.add_argument("--trace")
    args = parser.parse_args()
    trace = open(args.trace, "w", encoding="utf-8") if args.trace else None
    # The heavy load's models sit beside the GGUF folder.
    under_load.CACHE = os.path.dirname(os.path.abspath(args.cache))
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < args.cpus:
        sys.exit(f"{args.cpus} CPUs asked for, {len(allowed)} allowed")
    os.sched_setaffinity(0, allowed[:args.cpus])
    desk.free_the_default_binding()
    table = []
    for name in args.models.split(","):
        for condition in args.conditions.split(","):
            rows = run_model(args.program, args.cache, MODELS[name], condition, args.runs, args.cpus, trace)
            wrong = sum(1 for r in rows if desk.word_errors(SENTENCE, r["text"]) > 2)
            table.append((MODELS[name], condition, rows, wrong))

    print(f"Release-to-text in the real application: {args.cpus} CPUs ({allowed[:args.cpus]}), median of "
          f"{args.runs} after one warm-up, ms")
    print()
    print("Each column: milliseconds from the release to the moment the application sees the release, has "
          "stopped the action, has the samples, has the text recognised, has stored the history entry, starts "
          "the paste step; the text is in the entry; the paste step has ended; and the paste step's share of "
          "the text's arrival.")
    print()
    print("| model | condition | " + " | ".join(COLUMNS) + " | wrong texts |")
    print("|---|---|" + "---:|" * len(COLUMNS) + "---:|")
    for model, condition, rows, wrong in table:
        print(f"| {model} | {condition} | " + " | ".join(cell(median(rows, c)) for c in COLUMNS) + f" | {wrong} |")
    print()
    print("Spread: the text's arrival and the history store (from the text recognised to the entry stored), "
          "median and range; the peak resident memory of the application and its worker after the runs.")
    print()
    print("| model | condition | text in entry | range | store | range | peak memory MiB |")
    print("|---|---|---:|---|---:|---|---|")
    for model, condition, rows, _ in table:
        cells = []
        for key in ("text in entry", "store"):
            values = [r[key] for r in rows if r.get(key) is not None]
            cells += [cell(median(rows, key)), f"{cell(min(values))}-{cell(max(values))}" if values else "-"]
        memory = rows[0].get("memory", {}) if rows else {}
        peaks = ", ".join(f"{name} {value:.0f}" for name, value in memory.items())
        print(f"| {model} | {condition} | " + " | ".join(cells) + f" | {peaks} |")
    print()
    for model, condition, rows, _ in table:
        for row in rows:
            if row["paste_parts"]:
                print(f"- {model} {condition}: {row['paste_parts']}")


if __name__ == "__main__":
    main()
