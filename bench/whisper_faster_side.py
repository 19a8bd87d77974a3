"""faster-whisper on the CPU, timed like bench/whisper_run_bench: greedy without the temperature fallback,
segment timestamps, the language given, not conditioned on earlier windows (murmex_run's default), no VAD.
The first transcription after the load is reported apart (cold), then the median of RUNS more (warm).

    tools/reference/.venv/bin/python bench/whisper_faster_side.py CT2_DIR AUDIO.wav THREADS LANGUAGE COMPUTE_TYPE [RUNS]
        [--pad-window]

COMPUTE_TYPE is CTranslate2's (int8, float32). --pad-window pads audio shorter than one 30 s window with
silence to the full window before the log-mel, as Whisper's own implementation and murmex do; faster-whisper
takes the log-mel of the audio alone and pads the features with zeros, which a short input's encoder sees as
a louder tail than silence. A folder without CTranslate2's vocabulary file (only its
tokenizer.json) is read through a temporary folder that adds one made from tokenizer.json. Prints one JSON line: audio seconds, load, cold and warm
seconds, the warm real-time factor, peak resident memory and the text.
"""

import json
import os
import resource
import statistics
import sys
import tempfile
import time

import numpy as np
import soundfile
from faster_whisper import WhisperModel


TIMESTAMPS = 1501  # <|0.00|> ... <|30.00|>
WINDOW_SAMPLES = 30 * 16000


def vocabulary(tokenizer_json):
    """Pieces in id order; the timestamp pieces appended when the tokenizer stops at <|notimestamps|>."""
    with open(tokenizer_json, encoding="utf-8") as f:
        t = json.load(f)
    by_id = {i: piece for piece, i in t["model"]["vocab"].items()}
    by_id.update({a["id"]: a["content"] for a in t.get("added_tokens", [])})
    pieces = [by_id[i] for i in range(len(by_id))]
    if pieces[-1] == "<|notimestamps|>":
        pieces += ["<|%.2f|>" % (i * 0.02) for i in range(TIMESTAMPS)]
    return pieces


def readable_folder(ct2_dir, work):
    if any(os.path.exists(os.path.join(ct2_dir, name)) for name in ("vocabulary.json", "vocabulary.txt")):
        return ct2_dir
    for name in os.listdir(ct2_dir):
        os.symlink(os.path.join(os.path.abspath(ct2_dir), name), os.path.join(work, name))
    with open(os.path.join(work, "vocabulary.json"), "w", encoding="utf-8") as f:
        json.dump(vocabulary(os.path.join(ct2_dir, "tokenizer.json")), f, ensure_ascii=False)
    return work


def transcribe(model, samples, language):
    segments, _ = model.transcribe(samples, language=language, task="transcribe", beam_size=1, best_of=1,
                                   temperature=[0.0], condition_on_previous_text=False, without_timestamps=False,
                                   vad_filter=False, word_timestamps=False)
    return " ".join(s.text.strip() for s in segments).strip()


def main(ct2_dir, wav, threads, language, compute_type, runs, pad_window):
    audio, rate = soundfile.read(wav, dtype="int16")
    if rate != 16000 or audio.ndim != 1:
        sys.exit("whisper_faster_side: %s is not 16 kHz mono" % wav)
    samples = audio.astype(np.float32) / 32768.0
    audio_s = len(samples) / 16000.0
    if pad_window and len(samples) < WINDOW_SAMPLES:
        samples = np.pad(samples, (0, WINDOW_SAMPLES - len(samples)))
    work = tempfile.TemporaryDirectory()
    folder = readable_folder(ct2_dir, work.name)
    start = time.perf_counter()
    model = WhisperModel(folder, device="cpu", compute_type=compute_type, cpu_threads=threads, num_workers=1)
    load_s = time.perf_counter() - start
    times = []
    text = ""
    for _ in range(runs + 1):
        start = time.perf_counter()
        text = transcribe(model, samples, language)
        times.append(time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    run_s = statistics.median(times[1:])
    print(json.dumps({"audio_s": audio_s, "load_s": load_s, "cold_s": times[0], "run_s": run_s,
                      "rtf": run_s / audio_s, "peak_rss_mb": peak, "text": text}))


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--pad-window"]
    main(args[0], args[1], int(args[2]), args[3], args[4], int(args[5]) if len(args) > 5 else 3,
         "--pad-window" in sys.argv[1:])
