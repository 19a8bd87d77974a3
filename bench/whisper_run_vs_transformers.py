#!/usr/bin/env python3
"""Whole transcriptions of espeak-ng speech (10 s and 60 s, English) by murmex_run on Whisper base F16 and
Q8_0 beside transformers' generate on the CPU (the same CTranslate2 weights, float32), greedy with
timestamps, at 2 and 8 threads; every measurement in its own process.

    bench/whisper_run_vs_transformers.py [BUILD_DIR] [--runs 3] [--threads 2,8] [--lengths 10,60] [--python PY]

Prints a table of real-time factors, their ratio (transformers / murmex: above 1 means murmex is faster)
and peak resident memory. Needs the model cache of scripts/fetch-models, the reference environment
(tools/reference/setup), espeak-ng and sox. Run it on an otherwise idle machine.
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "In 1969, Neil Armstrong became the first person to walk on the Moon.",
    "Please call Stella and ask her to bring these things with her from the store.",
    "The meeting has been moved to Thursday at half past three in the afternoon.",
    "Seventeen thousand people attended the concert in Berlin last summer.",
    "A rainbow appears when sunlight is refracted through drops of water in the air.",
    "Doctor Martinez recommended two weeks of rest and plenty of fluids.",
    "The train to Edinburgh leaves from platform nine every forty minutes.",
]


def speak(seconds, path, work):
    """espeak-ng sentences joined with short pauses, cut or padded with silence to exactly `seconds`."""
    parts = []
    i = 0
    total = 0.0
    while total < seconds:
        raw = os.path.join(work, "s%d.wav" % i)
        subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, SENTENCES[i % len(SENTENCES)]],
                       check=True, timeout=60)
        out = os.path.join(work, "p%d.wav" % i)
        subprocess.run(["sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", out, "pad", "0", "0.4"],
                       check=True, timeout=60)
        total += float(subprocess.run(["soxi", "-D", out], check=True, capture_output=True, text=True).stdout)
        parts.append(out)
        i += 1
    subprocess.run(["sox", "-D", *parts, path, "trim", "0", str(seconds)], check=True, timeout=60)


def run_json(argv):
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(argv):
    build = argv[0] if argv and not argv[0].startswith("--") else os.path.join(ROOT, "build", "release")
    option = lambda name, default: argv[argv.index(name) + 1] if name in argv else default  # noqa: E731
    runs = option("--runs", "3")
    threads = [int(t) for t in option("--threads", "2,8").split(",")]
    lengths = [int(s) for s in option("--lengths", "10,60").split(",")]
    cache = os.path.join(os.environ.get("SONVERA_CACHE") or os.path.expanduser("~/.cache/sonvera"), "models")
    ours = os.path.join(build, "bench", "whisper_run_bench")
    python = option("--python", os.path.join(ROOT, "tools", "reference", ".venv", "bin", "python"))
    theirs_script = os.path.join(ROOT, "bench", "whisper_run_torch.py")
    print("| model | audio s | threads | RTF (murmex / transformers) | ratio | peak MB (murmex / transformers) |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as work:
        for seconds in lengths:
            wav = os.path.join(work, "speech%d.wav" % seconds)
            speak(seconds, wav, work)
            for t in threads:
                theirs = run_json([python, theirs_script, os.path.join(cache, "ct2", "whisper-base"), wav, str(t),
                                   "en", runs])
                for quant in ("F16", "Q8_0"):
                    model = os.path.join(cache, "gguf", "whisper-base-%s.gguf" % quant)
                    a = run_json([ours, model, wav, str(t), "en", runs])
                    print("| base %s | %d | %d | %.3f / %.3f | %.2fx | %.0f / %.0f |" % (
                        quant, seconds, t, a["rtf"], theirs["rtf"], theirs["rtf"] / a["rtf"], a["peak_rss_mb"],
                        theirs["peak_rss_mb"]), flush=True)
                    print("  murmex: %s\n  transformers: %s" % (a["text"], theirs["text"]), file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
