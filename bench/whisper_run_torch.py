"""transformers' WhisperForConditionalGeneration.generate on the CPU, timed like bench/whisper_run_bench:
greedy without the temperature fallback, timestamps, the language given, long-form past 30 s. The weights
are the CTranslate2 model read by tools/convert/whisper_ct2.py, in float32. One warm-up, median of the runs.

    tools/reference/.venv/bin/python bench/whisper_run_torch.py CT2_DIR AUDIO.wav THREADS LANGUAGE [RUNS]

Prints one JSON line: audio seconds, run seconds, real-time factor, peak resident memory and the text.
"""

import json
import resource
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import soundfile
import torch
from transformers import WhisperFeatureExtractor, WhisperTokenizer  # noqa: F401

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "reference"))
import whisper_reference  # noqa: E402


def main(ct2_dir, wav, threads, language, runs):
    torch.set_num_threads(threads)
    model = whisper_reference.load_base(ct2_dir)
    from tokenizers import Tokenizer
    tok = Tokenizer.from_file(str(Path(ct2_dir) / "tokenizer.json"))
    audio, _ = soundfile.read(wav, dtype="int16")
    samples = audio.astype(np.float32) / 32768.0
    fe = WhisperFeatureExtractor(feature_size=80)
    long_form = len(samples) > 480000
    times = []
    text = ""
    with torch.inference_mode():
        for r in range(runs + 1):
            start = time.perf_counter()
            if long_form:
                inputs = fe(samples, sampling_rate=16000, return_tensors="pt", truncation=False, padding="longest",
                            return_attention_mask=True)
                out = model.generate(inputs.input_features, attention_mask=inputs.attention_mask, do_sample=False,
                                     num_beams=1, return_timestamps=True, language=language, task="transcribe",
                                     temperature=0.0)
            else:
                feats = fe(samples, sampling_rate=16000, return_tensors="pt").input_features
                out = model.generate(feats, do_sample=False, num_beams=1, return_timestamps=True, language=language,
                                     task="transcribe")
            if r > 0:
                times.append(time.perf_counter() - start)
            ids = [int(t) for t in out.reshape(-1) if int(t) < 50257]
            text = tok.decode(ids).strip()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    audio_s = len(samples) / 16000.0
    run_s = statistics.median(times)
    print(json.dumps({"audio_s": audio_s, "run_s": run_s, "rtf": run_s / audio_s, "peak_rss_mb": peak,
                      "text": text}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 3)
