#!/usr/bin/env python3
"""Whole transcriptions by murmex_run beside faster-whisper on the same CTranslate2 weights (ours converted
from them): ours Q8_0 against its int8, ours F16 against its float32; Whisper base and tiny.en; 5 s, 10 s
and 60 s of espeak-ng speech; 2 and 8 threads. Both sides greedy, no temperature fallback, segment
timestamps, English given, not conditioned on earlier windows.

    bench/whisper_vs_faster_whisper.py [BUILD_DIR] [--rounds 3] [--runs 3] [--threads 2,8] [--lengths 5,10,60]
        [--models base,tiny.en] [--pairs Q8_0,F16] [--pin 2=12,13,8=0-7] [--python PY] [--before BUILD_DIR]
        [--load spin|heavy]

Every measurement is a process of its own, ours and theirs alternating (ABAB) for --rounds rounds. Each
process loads the model, times its first transcription (cold) and then the median of --runs more (warm).
The table gives the medians over the rounds and the ratios theirs / ours (above 1: murmex is faster), the
word error rate between the two texts and, beside it, the one between faster-whisper's int8 and float32
texts on the same audio; a last WER column compares ours with faster-whisper fed audio shorter than 30 s
padded with silence to the window first (whisper_faster_side.py --pad-window, one untimed process per cell),
as murmex and Whisper's own implementation take a short input: the difference that is left is numeric.
--pin runs the processes of a thread count under `taskset -c` (ranges or lists of CPUs). Ours runs with the
OpenMP wait of the application's worker (GOMP_SPINCOUNT=1000) unless the environment chooses one. Needs the model
cache of scripts/fetch-models, the reference environment (tools/reference/setup), espeak-ng and sox. The
transcripts go to standard error. --before adds a third process to every round, the whisper_run_bench of
another build (the state before a change), and two columns: its warm and cold ratios theirs / before.
Thread count 0 leaves ours to the library's own choice, as the application does, and gives faster-whisper
the application's count, min(pinned CPUs, 8). --load runs the measurements of a thread count beside a load of bench/under_load.py, one generator per CPU
that count is pinned to (or per CPU of this process without --pin): both sides share those CPUs with it.
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

import under_load
from whisper_run_vs_transformers import speak

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
THEIR_TYPE = {"Q8_0": "int8", "F16": "float32"}
DEFAULT_THREADS_CAP = 8  # the application's worker: min(allowed CPUs, 8)
WINDOW_SECONDS = 30


def words(text):
    return re.sub(r"[^\w\s']", " ", text.lower()).split()


def word_error_rate(reference, hypothesis):
    """Word-level edit distance over the reference's word count (both lower-cased, punctuation dropped)."""
    ref, hyp = words(reference), words(hypothesis)
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[len(hyp)] / max(1, len(ref))


def cpu_lists(text):
    """--pin's "2=12,13,8=0-7" as {"2": "12,13", "8": "0-7"}: an item without "=" goes on the list before it."""
    pin, last = {}, None
    for item in filter(None, text.split(",")):
        if "=" in item:
            last, cpus = item.split("=", 1)
            pin[last] = cpus
        elif last is None:
            sys.exit("--pin: %r names no thread count (THREADS=CPUS)" % item)
        else:
            pin[last] += "," + item
    return pin


def expand_cpus(text):
    """taskset's "0-3,6" as {0, 1, 2, 3, 6}."""
    cpus = set()
    for item in text.split(","):
        first, _, last = item.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def run_json(argv, env=None):
    out = subprocess.run(argv, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(argv):
    build = argv[0] if argv and not argv[0].startswith("--") else os.path.join(ROOT, "build", "release")
    option = lambda name, default: argv[argv.index(name) + 1] if name in argv else default  # noqa: E731
    rounds = int(option("--rounds", "3"))
    runs = option("--runs", "3")
    threads = [int(t) for t in option("--threads", "2,8").split(",")]
    lengths = [int(s) for s in option("--lengths", "5,10,60").split(",")]
    models = option("--models", "base,tiny.en").split(",")
    pairs = option("--pairs", "Q8_0,F16").split(",")
    pin = cpu_lists(option("--pin", ""))
    load = option("--load", None)
    if load not in (None, "spin", "heavy"):
        sys.exit("--load: spin or heavy, not %r" % load)
    cache = os.path.join(os.environ.get("SONVERA_CACHE") or os.path.expanduser("~/.cache/sonvera"), "models")
    ours_bin = os.path.join(build, "bench", "whisper_run_bench")
    before = option("--before", None)
    before_bin = os.path.join(before, "bench", "whisper_run_bench") if before else None
    python = option("--python", os.path.join(ROOT, "tools", "reference", ".venv", "bin", "python"))
    theirs_script = os.path.join(ROOT, "bench", "whisper_faster_side.py")
    # Ours runs with the application worker's OpenMP wait (src/engine_supervisor/compute_environment.cpp)
    # unless one is chosen already: libgomp's default spin collapses beside other load.
    ours_env = dict(os.environ)
    if "OMP_WAIT_POLICY" not in ours_env and "GOMP_SPINCOUNT" not in ours_env:
        ours_env["GOMP_SPINCOUNT"] = "1000"

    if load:
        print("Beside the %s load of bench/under_load.py on the CPUs of each thread count." % load)
    print("| model | audio s | threads | ours / theirs | warm s (ours / theirs) | warm ratio | cold s (ours / theirs) "
          "| cold ratio | load s (ours / theirs) | peak MB (ours / theirs) | WER ours-theirs | WER int8-float32 "
          "| WER ours-theirs padded |"
          + (" warm ratio before | cold ratio before |" if before_bin else ""))
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|" + ("---|---|" if before_bin else ""))
    with tempfile.TemporaryDirectory() as work:
        for seconds in lengths:
            wav = os.path.join(work, "speech%d.wav" % seconds)
            speak(seconds, wav, work)
            for name in models:
                ct2 = os.path.join(cache, "ct2", "whisper-" + name)
                for t in threads:
                    prefix = ["taskset", "-c", pin[str(t)]] if str(t) in pin else []
                    cells = {}
                    cpus = expand_cpus(pin[str(t)]) if str(t) in pin else os.sched_getaffinity(0)
                    # 0: ours leaves the count to the library, theirs takes the application's default.
                    their_t = t if t > 0 else min(len(cpus), DEFAULT_THREADS_CAP)
                    loads = under_load.start_on(load, cpus, work) if load else []
                    try:
                        for quant in pairs:
                            model = os.path.join(cache, "gguf", "whisper-%s-%s.gguf" % (name, quant))
                            ours_argv = prefix + [ours_bin, model, wav, str(t), "en", runs]
                            theirs_argv = prefix + [python, theirs_script, ct2, wav, str(their_t), "en",
                                                    THEIR_TYPE[quant], runs]
                            a, b, c = [], [], []
                            for _ in range(rounds):
                                a.append(run_json(ours_argv, ours_env))
                                b.append(run_json(theirs_argv))
                                if before_bin:
                                    before_argv = prefix + [before_bin] + ours_argv[len(prefix) + 1:]
                                    c.append(run_json(before_argv, ours_env))
                            padded = b[-1]["text"]
                            if seconds < WINDOW_SECONDS:
                                padded = run_json(theirs_argv[:-1] + ["1", "--pad-window"])["text"]
                            cells[quant] = (a, b, c, padded)
                    finally:
                        under_load.stop(loads)
                    their_texts = {quant: cells[quant][1][-1]["text"] for quant in cells}
                    drift = (word_error_rate(their_texts["F16"], their_texts["Q8_0"])
                             if "F16" in their_texts and "Q8_0" in their_texts else float("nan"))
                    for quant, (a, b, c, padded) in cells.items():
                        med = lambda rs, key: statistics.median(r[key] for r in rs)  # noqa: E731
                        ours_text, theirs_text = a[-1]["text"].strip(), b[-1]["text"]
                        row = ("| %s | %d | %s | %s / %s | %.3f / %.3f | %.2fx | %.3f / %.3f | %.2fx | %.2f / %.2f "
                               "| %.0f / %.0f | %.3f | %.3f | %.3f |" % (
                                   name, seconds, t if t > 0 else "default (%d)" % their_t, quant, THEIR_TYPE[quant], med(a, "run_s"), med(b, "run_s"),
                                   med(b, "run_s") / med(a, "run_s"), med(a, "cold_s"), med(b, "cold_s"),
                                   med(b, "cold_s") / med(a, "cold_s"), med(a, "load_s"), med(b, "load_s"),
                                   max(r["peak_rss_mb"] for r in a), max(r["peak_rss_mb"] for r in b),
                                   word_error_rate(theirs_text, ours_text), drift,
                                   word_error_rate(padded, ours_text)))
                        if c:
                            row += " %.2fx | %.2fx |" % (med(b, "run_s") / med(c, "run_s"),
                                                         med(b, "cold_s") / med(c, "cold_s"))
                        print(row, flush=True)
                        print("  %s %ds %s\n    murmex:         %s\n    faster-whisper: %s\n    padded:         %s"
                              % (name, seconds, quant, ours_text, theirs_text, padded), file=sys.stderr, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
