#!/usr/bin/env python3
"""Real-time factor and peak memory of the library's Moonshine run beside onnxruntime-node on the same
audio: tiny and base, 5 s and 30 s of espeak-ng speech, 1, 2 and 8 threads. Prints a table.

    bench/moonshine_vs_onnxruntime.py [BUILD_DIR] [--quant Q8_0|F16|F32] [--runs N] [--threads 1,2,8]
"""

import json
import os
import subprocess
import sys
import tempfile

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


def run_json(argv):
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(argv):
    args = [a for i, a in enumerate(argv) if not a.startswith("--") and (i == 0 or not argv[i - 1].startswith("--"))]
    build = args[0] if args and not args[0].isdigit() else os.path.join(ROOT, "build", "release")
    quant = argv[argv.index("--quant") + 1] if "--quant" in argv else "Q8_0"
    runs = argv[argv.index("--runs") + 1] if "--runs" in argv else "3"
    thread_counts = [int(t) for t in (argv[argv.index("--threads") + 1] if "--threads" in argv else "1,2,8").split(",")]
    cache = os.path.join(os.environ.get("SONVERA_CACHE") or os.path.expanduser("~/.cache/sonvera"), "models")
    ours = os.path.join(build, "bench", "moonshine_bench")
    onnx = os.path.join(ROOT, "bench", "moonshine_onnx_bench.mjs")
    vocabulary = os.path.join(cache, "onnx", "llama-tokenizer", "vocabulary.txt")
    print("| model | audio | threads | murmex RTF | onnxruntime RTF | speed-up | murmex peak MB | onnxruntime peak MB |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="moonshine-bench-") as folder:
        audio = {s: speak(folder, s) for s in SPEECH}
        for size in ("tiny", "base"):
            gguf = os.path.join(cache, "gguf", "moonshine-%s-%s.gguf" % (size, quant))
            onnx_dir = os.path.join(cache, "onnx", "moonshine-%s" % size)
            for seconds, wav in audio.items():
                for threads in thread_counts:
                    a = run_json([ours, gguf, wav, str(threads), runs])
                    b = run_json(["node", onnx, onnx_dir, vocabulary, wav, str(threads), runs])
                    print("| %s %s | %d s | %d | %.4f | %.4f | %.2fx | %.0f | %.0f |" % (
                        size, quant, seconds, threads, a["rtf"], b["rtf"], b["rtf"] / a["rtf"], a["peak_rss_mb"],
                        b["peak_rss_mb"]), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
