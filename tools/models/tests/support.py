"""Shared by the model tests: where the cached models are, speech made by espeak-ng, the reference runner."""

import json
import os
import re
import subprocess
import tempfile

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SENTENCE = "The quick brown fox jumps over the lazy dog."


def cache_dir():
    cache = os.environ.get("SONVERA_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "sonvera")
    return os.path.join(cache, "models")


def onnx_path(*parts):
    return os.path.join(cache_dir(), "onnx", *parts)


def gguf_path(name):
    return os.path.join(cache_dir(), "gguf", name)


def vocabulary_path():
    return onnx_path("llama-tokenizer", "vocabulary.txt")


def speak(folder, text=SENTENCE, silence=0.3):
    """A 16 kHz mono 16-bit WAV of `text` with `silence` seconds before and after; returns its path."""
    raw = os.path.join(folder, "espeak.wav")
    wav = os.path.join(folder, "speech.wav")
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, text], check=True, timeout=60)
    subprocess.run(["sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", wav, "pad", str(silence), str(silence)],
                   check=True, timeout=60)
    return wav


def run_reference(*args):
    """Runs reference.mjs with --json on one thread; returns the parsed output."""
    result = subprocess.run(["node", os.path.join(TOOLS, "reference.mjs"), *args, "--json", "--threads", "1"],
                            capture_output=True, text=True, timeout=300, check=True)
    return json.loads(result.stdout)


def words(text):
    return re.sub(r"[^a-z0-9']+", " ", text.lower()).split()


def word_errors(reference, hypothesis):
    """Substitutions, insertions and deletions between the two word sequences."""
    ref, hyp = words(reference), words(hypothesis)
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[-1]


class TemporaryFolder:
    def __enter__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="sonvera-models-")
        return self._dir.name

    def __exit__(self, *exc):
        self._dir.cleanup()
