#!/usr/bin/env python3
"""Real-time factor and peak memory of the library's Moonshine run beside onnxruntime-node on the same
audio: tiny and base, 5 s and 30 s of espeak-ng speech, 1, 2 and 8 threads. Prints a table.

    bench/moonshine_vs_onnxruntime.py [BUILD_DIR] [--quant Q8_0|F16|F32] [--runs N] [--threads 1,2,8]
        [--rounds R] [--lengths 5,30] [--models tiny,base] [--load spin|heavy] [--before BUILD_DIR]

Every measurement is a process of its own, ours and theirs alternating for --rounds rounds; the table gives
the medians over the rounds. Thread count 0 leaves ours to the library's own choice (the application's
default) and gives onnxruntime the application's count, min(CPUs of this process, 8). Ours runs with the
OpenMP wait of the application's worker (GOMP_SPINCOUNT=1000) unless the environment chooses one. --load
runs every measurement beside a load of bench/under_load.py, one generator per CPU this process may use
(pin the whole run with taskset). --before adds the moonshine_bench of another build to every round.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

import under_load

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SPEECH = {
    5: "Please call me back at five thirty tomorrow afternoon.",
    30: "In nineteen sixty nine, Neil Armstrong and Buzz Aldrin landed on the moon, while Michael Collins "
        "stayed in orbit. Millions of people around the world watched the broadcast on television, and the "
        "mission became one of the most famous events of the twentieth century. Years later the astronauts "
        "still spoke about the silence and the view of the earth.",
}


def speak(folder, seconds):
    raw = os.path.join(folder, "espeak-%d.wav" % seconds)
    wav = os.path.join(folder, "speech-%d.wav" % seconds)
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, SPEECH[seconds]], check=True)
    # Padded with silence (or cut) to exactly the stated length.
    subprocess.run(["sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", wav, "pad", "0.3", "%d" % seconds,
                    "trim", "0", "%d" % seconds], check=True, capture_output=True)
    return wav


def run_json(argv, env=None):
    out = subprocess.run(argv, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(argv):
    option = lambda name, default: argv[argv.index(name) + 1] if name in argv else default  # noqa: E731
    args = [a for i, a in enumerate(argv) if not a.startswith("--") and (i == 0 or not argv[i - 1].startswith("--"))]
    build = args[0] if args and not args[0].isdigit() else os.path.join(ROOT, "build", "release")
    quant = option("--quant", "Q8_0")
    runs = option("--runs", "3")
    rounds = int(option("--rounds", "1"))
    thread_counts = [int(t) for t in option("--threads", "1,2,8").split(",")]
    lengths = [int(s) for s in option("--lengths", ",".join(str(s) for s in SPEECH)).split(",")]
    sizes = option("--models", "tiny,base").split(",")
    load = option("--load", None)
    if load not in (None, "spin", "heavy"):
        sys.exit("--load: spin or heavy, not %r" % load)
    before = option("--before", None)
    cache = os.path.join(os.environ.get("SONVERA_CACHE") or os.path.expanduser("~/.cache/sonvera"), "models")
    ours = os.path.join(build, "bench", "moonshine_bench")
    before_bin = os.path.join(before, "bench", "moonshine_bench") if before else None
    onnx = os.path.join(ROOT, "bench", "moonshine_onnx_bench.mjs")
    vocabulary = os.path.join(cache, "onnx", "llama-tokenizer", "vocabulary.txt")
    # The application worker's OpenMP wait (src/engine_supervisor/compute_environment.cpp).
    ours_env = dict(os.environ)
    if "OMP_WAIT_POLICY" not in ours_env and "GOMP_SPINCOUNT" not in ours_env:
        ours_env["GOMP_SPINCOUNT"] = "1000"
    cpus = os.sched_getaffinity(0)
    if load:
        print("Beside the %s load of bench/under_load.py, one generator on each of %d CPUs." % (load, len(cpus)))
    print("| model | audio | threads | murmex RTF | onnxruntime RTF | speed-up | murmex peak MB | onnxruntime peak MB |"
          + (" before RTF | speed-up before |" if before_bin else ""))
    print("|---|---|---|---|---|---|---|---|" + ("---|---|" if before_bin else ""))
    with tempfile.TemporaryDirectory(prefix="moonshine-bench-") as folder:
        audio = {s: speak(folder, s) for s in lengths}
        loads = under_load.start_on(load, cpus, folder) if load else []
        try:
            for size in sizes:
                gguf = os.path.join(cache, "gguf", "moonshine-%s-%s.gguf" % (size, quant))
                onnx_dir = os.path.join(cache, "onnx", "moonshine-%s" % size)
                for seconds, wav in audio.items():
                    for threads in thread_counts:
                        theirs_threads = threads if threads > 0 else min(len(cpus), 8)
                        a, b, c = [], [], []
                        for _ in range(rounds):
                            a.append(run_json([ours, gguf, wav, str(threads), runs], ours_env))
                            b.append(run_json(["node", onnx, onnx_dir, vocabulary, wav, str(theirs_threads), runs]))
                            if before_bin:
                                c.append(run_json([before_bin, gguf, wav, str(threads), runs], ours_env))
                        med = lambda rs, key: statistics.median(r[key] for r in rs)  # noqa: E731
                        row = "| %s %s | %d s | %s | %.4f | %.4f | %.2fx | %.0f | %.0f |" % (
                            size, quant, seconds, threads if threads > 0 else "default (%d)" % theirs_threads,
                            med(a, "rtf"), med(b, "rtf"), med(b, "rtf") / med(a, "rtf"),
                            max(r["peak_rss_mb"] for r in a), max(r["peak_rss_mb"] for r in b))
                        if c:
                            row += " %.4f | %.2fx |" % (med(c, "rtf"), med(b, "rtf") / med(c, "rtf"))
                        print(row, flush=True)
        finally:
            under_load.stop(loads)


if __name__ == "__main__":
    main(sys.argv[1:])
