"""The reference side of bench/parakeet_longform_bench.sh: transformers' ParakeetForTDT on the CPU with the
weights of our model files, on the same plan.

    python parakeet_longform_vs_transformers.py longform MODEL_DIR AUDIO.wav THREADS PLAN.txt
    python parakeet_longform_vs_transformers.py batch|singles MODEL_DIR THREADS AUDIO.wav...

MODEL_DIR is what parakeet_longform_model.py wrote (hf/ and vad_head.pt). `longform` scans the audio in the
planner's blocks with the VAD head in torch (on the subsampling module's output) and transcribes each
piece of PLAN.txt (written by our run) with generate(); `batch` pads all files into one batch with its
attention mask; `singles` runs generate() once per file. Each warms up on the first second, measures one
pass and prints one line like parakeet_longform_bench's.
"""

import math
import os
import resource
import sys
import time
import warnings
import wave

import numpy as np
import torch
import torch.nn.functional as F
from transformers import LogitsProcessor, LogitsProcessorList, ParakeetFeatureExtractor, ParakeetForTDT

RATE = 16000
warnings.filterwarnings("ignore")


class TokenLogitsOnly(LogitsProcessor):
    """Our decoder takes each step's token from the token logits alone; generate() by default takes the
    arg-max over the token and duration logits together. Hiding the durations from the token choice makes
    both sides emit the same tokens, so they decode the same amount."""

    def __init__(self, n_classes):
        self.n_classes = n_classes

    def __call__(self, input_ids, scores):
        scores = scores.clone()
        scores[:, self.n_classes:] = -math.inf
        return scores


def generate(model, features, attention_mask):
    processors = LogitsProcessorList([TokenLogitsOnly(model.config.vocab_size)])
    out = model.generate(input_features=features, attention_mask=attention_mask, logits_processor=processors)
    return int((out.sequences[:, 1:] != model.config.blank_token_id).sum())


def read_wav(path):
    with wave.open(path) as f:
        return np.frombuffer(f.readframes(f.getnframes()), dtype=np.int16).astype(np.float32) / 32768.0


def load(model_dir):
    model = ParakeetForTDT.from_pretrained(os.path.join(model_dir, "hf"), dtype=torch.float32).eval()
    model.generation_config.decoder_start_token_id = model.config.blank_token_id
    saved = torch.load(os.path.join(model_dir, "vad_head.pt"), weights_only=True)
    d = model.config.encoder_config.hidden_size
    hidden = saved["state"]["proj.weight"].shape[0]
    kernel = saved["state"]["ctx.weight"].shape[2]
    head = torch.nn.ModuleDict(dict(proj=torch.nn.Linear(d, hidden),
                                    ctx=torch.nn.Conv1d(hidden, hidden, kernel, padding=kernel // 2),
                                    out=torch.nn.Linear(hidden, 1)))
    head.load_state_dict(saved["state"])
    extractor = ParakeetFeatureExtractor(feature_size=model.config.encoder_config.num_mel_bins)
    return model, head.eval(), extractor, saved["settings"]


def scan_blocks(n, settings):
    block, tail = round(settings["scan_block_seconds"] * RATE), max(round(0.5 * RATE), round(0.1 * RATE), 4)
    if n <= round(settings["max_segment_seconds"] * RATE):
        return []
    blocks, first = [], 0
    while first < n:
        rest = n - first
        v = rest if rest <= block else (rest - tail if rest - tail < block else block)
        blocks.append((first, v))
        first += v
    return blocks


def vad_scan(model, head, extractor, audio, settings):
    probs = []
    for first, count in scan_blocks(len(audio), settings):
        features = extractor(audio[first:first + count], sampling_rate=RATE, return_tensors="pt").input_features
        x = model.encoder.subsampling(features)
        if isinstance(x, tuple):
            x = x[0]
        x = F.silu(head["proj"](x))
        x = F.silu(head["ctx"](x.transpose(1, 2))).transpose(1, 2)
        probs.append(torch.sigmoid(head["out"](x))[0, :, 0])
    return probs


def transcribe(model, extractor, pieces):
    """Token count of generate() on each piece alone."""
    tokens = 0
    for piece in pieces:
        f = extractor(piece, sampling_rate=RATE, return_tensors="pt")
        tokens += generate(model, f.input_features, f.attention_mask)
    return tokens


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    mode = sys.argv[1]
    if mode == "longform":
        model_dir, wav, threads, plan_path = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
        files = [wav]
    else:
        model_dir, threads, files = sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    torch.set_num_threads(threads)
    t0 = time.perf_counter()
    model, head, extractor, settings = load(model_dir)
    load_s = time.perf_counter() - t0
    audio = [read_wav(f) for f in files]
    seconds = sum(len(a) for a in audio) / RATE
    with torch.inference_mode():
        transcribe(model, extractor, [audio[0][:RATE]])
        if mode == "longform":
            with open(plan_path) as f:
                plan = [tuple(int(v) for v in line.split()) for line in f if line.strip()]
            t0 = time.perf_counter()
            vad_scan(model, head, extractor, audio[0], settings)
            scan_s = time.perf_counter() - t0
            tokens = transcribe(model, extractor, [audio[0][a:a + n] for a, n in plan])
            wall = time.perf_counter() - t0
            print(f"torch longform threads={threads} audio={seconds:.1f}s load={load_s:.2f}s wall={wall:.3f}s "
                  f"rtf={wall / seconds:.4f} scan={scan_s * 1000:.0f}ms pieces={len(plan)} tokens={tokens} "
                  f"peak_rss={peak_mib():.0f}MiB")
            return
        t0 = time.perf_counter()
        if mode == "batch":
            f = extractor(audio, sampling_rate=RATE, return_tensors="pt", padding=True)
            tokens = generate(model, f.input_features, f.attention_mask)
        else:
            tokens = transcribe(model, extractor, audio)
        wall = time.perf_counter() - t0
    print(f"torch {mode} threads={threads} utterances={len(audio)} audio={seconds:.1f}s load={load_s:.2f}s "
          f"wall={wall:.3f}s rtf={wall / seconds:.4f} tokens={tokens} peak_rss={peak_mib():.0f}MiB")


if __name__ == "__main__":
    main()
