#!/usr/bin/env python3
"""The library's Whisper base graphs (F16 and Q8_0) beside transformers on the CPU (same weights, float32),
at 2 and 8 threads, in one run: encoder pass of one 30-s window, one cached decoder step, peak memory.

    bench/whisper_vs_transformers.py [BUILD_DIR] [--runs N] [--threads 2,8]

Needs the model cache of scripts/fetch-models and the reference environment (tools/reference/setup).
"""

import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_json(argv):
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(argv):
    build = argv[0] if argv and not argv[0].startswith("--") else os.path.join(ROOT, "build", "release")
    runs = argv[argv.index("--runs") + 1] if "--runs" in argv else "3"
    threads = [int(t) for t in (argv[argv.index("--threads") + 1] if "--threads" in argv else "2,8").split(",")]
    cache = os.path.join(os.environ.get("SONVERA_CACHE") or os.path.expanduser("~/.cache/sonvera"), "models")
    ours = os.path.join(build, "bench", "whisper_bench")
    python = os.path.join(ROOT, "tools", "reference", ".venv", "bin", "python")
    torch_bench = os.path.join(ROOT, "bench", "whisper_torch_bench.py")
    print("| model | threads | encoder s (murmex / transformers) | ratio | step ms (murmex / transformers) | ratio "
          "| peak MB (murmex / transformers) |")
    print("|---|---|---|---|---|---|---|")
    for t in threads:
        theirs = run_json([python, torch_bench, os.path.join(cache, "ct2", "whisper-base"), str(t), runs])
        for quant in ("F16", "Q8_0"):
            a = run_json([ours, os.path.join(cache, "gguf", "whisper-base-%s.gguf" % quant), str(t), runs])
            print("| base %s | %d | %.3f / %.3f | %.2fx | %.2f / %.2f | %.2fx | %.0f / %.0f |" % (
                quant, t, a["encoder_s"], theirs["encoder_s"], theirs["encoder_s"] / a["encoder_s"], a["step_ms"],
                theirs["step_ms"], theirs["step_ms"] / a["step_ms"], a["peak_rss_mb"], theirs["peak_rss_mb"]),
                flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
