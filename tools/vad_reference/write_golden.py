"""Writes the golden speech probabilities of the Silero v6.2 detector: the test clips of make_audio.py
run through the original ONNX file with onnxruntime-node (tools/models/reference.mjs, one thread).

    write_golden.py OUT_FILE

Each clip is two lines: "clip NAME SAMPLES FNV1A64" (the hash of the clip's 16-bit sample bytes, so a
test notices audio that differs from what the reference heard), then the probabilities, one per
512-sample frame.
"""

import json
import os
import subprocess
import sys
import tempfile
import wave

import make_audio

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)


def cache_dir():
    cache = os.environ.get("SONVERA_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "sonvera")
    return os.path.join(cache, "models")


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
    return h


def pcm_bytes(path):
    with wave.open(path, "rb") as w:
        return w.readframes(w.getnframes())


def main(out_file):
    onnx = os.path.join(cache_dir(), "onnx", "silero-vad", "silero_vad_v6.onnx")
    if not os.path.exists(onnx):
        sys.exit("write_golden: %s is missing; run scripts/fetch-models" % onnx)
    lines = ["# Silero VAD v6.2 speech probabilities from onnxruntime-node; tools/vad_reference/write_golden.py"]
    with tempfile.TemporaryDirectory(prefix="vad-golden-") as tmp:
        make_audio.make(tmp)
        for clip in make_audio.CLIPS:
            wav = os.path.join(tmp, clip + ".wav")
            data = pcm_bytes(wav)
            result = subprocess.run(["node", os.path.join(TOOLS, "models", "reference.mjs"), "silero", onnx, wav,
                                     "--json", "--threads", "1"],
                                    check=True, capture_output=True, text=True, timeout=300)
            probs = json.loads(result.stdout)
            lines.append("clip %s %d %016x" % (clip, len(data) // 2, fnv1a64(data)))
            lines.append(" ".join("%.9g" % p for p in probs))
    with open(out_file + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(out_file + ".tmp", out_file)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: write_golden.py OUT_FILE")
    main(sys.argv[1])
