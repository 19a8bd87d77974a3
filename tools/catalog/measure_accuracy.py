#!/usr/bin/env python3
"""Measures the word error rate of the trained models that set-up installs on the repository's own test
speech, and writes it into accuracy.json, which generate.py turns into the catalog's "accuracy" cells.

    tools/reference/.venv/bin/python tools/catalog/measure_accuracy.py [--build BUILD_DIR]

The test set is the English sentences the tests speak through espeak-ng (SENTENCES, with the tests that
speak them), each spoken here as most tests do it (en-us, 150 words a minute, padded with 0.3 s of
silence): one recording per sentence, transcribed on its own by
bench/moonshine_bench (a plain murmex_run with the library's defaults). Words are compared after
lower-casing and dropping punctuation, as the tests' own word_errors does; nothing else is normalised, so
"harbor" for "harbour" counts as an error. The error is the word errors over the reference words, in
percent; "ciLower" is the 2.5th percentile of 10,000 bootstrap resamples of the sentences (seed 0).
The tests speak only two German sentences, too few for a figure, so English is the one language.
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
OUTPUT = HERE / "accuracy.json"
TRAINED = Path.home() / ".cache" / "sonvera" / "models" / "gguf"
MODELS = {"moonshine-tiny": "moonshine-tiny-Q8_0.gguf", "moonshine-base": "moonshine-base-Q8_0.gguf",
          "whisper-base": "whisper-base-Q8_0.gguf", "whisper-tiny.en": "whisper-tiny.en-Q8_0.gguf"}
TEST_SET = "the English espeak-ng sentences of the repository's tests"
# Where each group of sentences is spoken in the tests.
SENTENCES = [
    # src/actions/dictation/tests/live_dictation_test.cpp
    "Every morning the old fisherman walked down to the harbour before sunrise.",
    "He checked his nets, mended the torn parts, and loaded the small wooden boat.",
    "The sea was calm and the sky slowly turned from grey to a soft orange.",
    "Seagulls followed him out past the lighthouse, hoping for an easy breakfast.",
    "By noon he had caught enough fish to feed his family for the whole week.",
    "On the way back he watched the clouds gather above the distant hills.",
    "His daughter waited on the pier with a basket and a warm loaf of bread.",
    "Together they carried the catch to the market in the centre of the village.",
    "The baker, the teacher and the doctor all stopped to buy something from them.",
    "In the evening the family sat by the fire and told stories about the sea.",
    # speech/tests/thread_count_test.cpp
    "The old lighthouse stood at the edge of the cliff for more than a hundred years.",
    "Every evening the keeper climbed the narrow stairs, trimmed the wick and polished the great lens until it "
    "shone.",
    "Ships passing in the night would see the beam sweep across the water and know that the rocks were near.",
    "When the storms came in from the west, he stayed awake until morning, watching the waves.",
    # src/managers/audio/tests/silero_test.cpp
    "Speech recognition needs a voice activity detector.",
    "The weather report promised rain for the whole afternoon.",
    "Our train left the station twenty minutes later than planned.",
    "She wrote the numbers down on the back of an envelope.",
    "Every library in the city will stay open until nine tonight.",
    "The committee could not agree on a name for the new bridge.",
    "He painted the fence blue because the shop had no green left.",
    # src/headless/tests/real_model_test.cpp and others
    "The quick brown fox jumps over the lazy dog.",
    # tests/real_app/app_harness.mjs, tests/real_app/dictation_history.test.mjs
    "Thank you for your help with the project.",
    "Please call me back after lunch.",
    # src/managers/transcription_jobs/tests/queue_file_test.cpp
    "Background jobs read every kind of file.",
]


def words(text):
    return re.findall(r"[a-z0-9']+", text.lower())


def word_errors(reference, hypothesis):
    ref, hyp = words(reference), words(hypothesis)
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hyp) + 1):
            above = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1]))
            diagonal = above
    return row[len(hyp)]


def error_rate(pairs):
    return 100.0 * sum(e for e, _ in pairs) / sum(n for _, n in pairs)


def bootstrap_lower(pairs, resamples=10000):
    rng = random.Random(0)
    rates = sorted(error_rate([rng.choice(pairs) for _ in pairs]) for _ in range(resamples))
    return rates[int(0.025 * resamples)]


def speak(text, path, folder):
    raw = Path(folder) / "raw.wav"
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", str(raw), text], check=True)
    subprocess.run(["sox", "-D", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(path), "pad", "0.3", "0.3"],
                   check=True)


def transcribe(build, model, wav):
    argv = ["taskset", "-c", "0-9", str(Path(build) / "bench" / "moonshine_bench"), str(model), str(wav), "2", "1"]
    env = dict(os.environ, GOMP_SPINCOUNT=os.environ.get("GOMP_SPINCOUNT", "1000"))
    out = subprocess.run(argv, check=True, capture_output=True, encoding="utf-8", errors="replace", env=env).stdout
    return json.loads(out.strip().splitlines()[-1], strict=False)["text"]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    args = ap.parse_args(argv)
    accuracy = {"setup": {"testSet": TEST_SET, "recordings": len(SENTENCES),
                          "words": sum(len(words(s)) for s in SENTENCES), "languages": ["en"],
                          "quantisation": "Q8_0", "ciLower": "2.5th percentile of a bootstrap over the recordings"},
                "models": {}}
    with tempfile.TemporaryDirectory() as folder:
        wavs = []
        for i, sentence in enumerate(SENTENCES):
            wavs.append(Path(folder) / f"s{i}.wav")
            speak(sentence, wavs[-1], folder)
        for model_id, filename in MODELS.items():
            pairs = []
            for sentence, wav in zip(SENTENCES, wavs):
                text = transcribe(args.build, TRAINED / filename, wav)
                errors = word_errors(sentence, text)
                pairs.append((errors, len(words(sentence))))
                if errors:
                    print(f"  {model_id}: {text.strip()!r} for {sentence!r}", file=sys.stderr)
            rate, lower = error_rate(pairs), bootstrap_lower(pairs)
            accuracy["models"][model_id] = {"en": {"error": round(rate, 2), "ciLower": round(lower, 2)}}
            print(f"{model_id}: {rate:.2f} % word errors (lower bound {lower:.2f} %)", flush=True)
    tmp = OUTPUT.with_suffix(".json.tmp")
    tmp.write_text(json.dumps(accuracy, indent=1, ensure_ascii=False) + "\n")
    tmp.replace(OUTPUT)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
