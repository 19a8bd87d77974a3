"""Whisper batch reference: WhisperForConditionalGeneration.generate() on one batch of clips of different lengths.

    tools/reference/.venv/bin/python tools/reference/whisper_batch_reference.py

Writes speech/src/arch/whisper/tests/golden/batch_reference.gguf. The model is small_generate-F32.gguf's
(rebuilt by whisper_reference.small_generate_model; the script checks it reproduces the committed
single-run golden) and the audio the seeded noise of small_generate_reference.gguf ("audio"). Per CASE,
"CASE.starts" and "CASE.counts" (in samples) and per utterance i "CASE.<i>.tokens" (every window's decoded
tokens, end-of-text excluded, in order), "CASE.<i>.times" (segment start and end in ms) and
"CASE.<i>.seeks" (each window's first frame and frame count), from one greedy generate() call (no fallback)
over the whole batch:
- short.nots and short.ts: three clips within one 2-s window, without and with timestamps: the features
  padded to the window (generate's short-form road, every row ending on its own);
No long clip: generate's batched long-form road pads the audio to the longest clip before the log-mel, so a
shorter row's last frames see zeros where its run alone sees the reflected signal, and a short row is cut
from features padded with zeros after the log-mel; both give other tokens than the row's run alone (and
than the library, which runs every utterance as alone). The least top-two margin of the picks is printed per case;
the script checks each utterance's tokens against a generate() call on it alone.
"""

import sys

import gguf
import numpy as np
import torch
from transformers import LogitsProcessor, LogitsProcessorList, WhisperFeatureExtractor

import whisper_reference as ref
from golden_gguf import GoldenWriter

CASES = {
    "short.nots": ([(0, 9000), (4000, 20000), (10000, 30000)], False),
    "short.ts": ([(0, 9000), (4000, 20000), (10000, 30000)], True),
}
MARGIN = 1e-3


class Recorder:
    """Hooks generate()'s window cut and post-processing to keep each row's windows and tokens."""

    def __init__(self, model, eot, batch):
        self.eot = eot
        self.windows = [[] for _ in range(batch)]
        self.tokens = [[] for _ in range(batch)]
        cut, post = model._get_input_segment, model._postprocess_outputs

        def recording(input_features, seek, seek_num_frames, num_segment_frames, cur_bsz, batch_idx_map):
            for i in batch_idx_map[:cur_bsz]:
                self.windows[i].append((int(seek[i]), int(seek_num_frames[i])))
            self.rows = list(batch_idx_map[:cur_bsz])
            return cut(input_features, seek, seek_num_frames, num_segment_frames, cur_bsz, batch_idx_map)

        def keeping(*args, **kwargs):
            sequences, outputs = post(*args, **kwargs)
            for i, row in enumerate(self.rows):
                self.tokens[row] += [int(t) for t in sequences[i] if int(t) != self.eot]
            return sequences, outputs

        model._get_input_segment = recording
        model._postprocess_outputs = keeping


class Margin(LogitsProcessor):
    """The smallest top-two margin of the greedy picks over every row, after every other rule."""
    least = float("inf")

    def __call__(self, input_ids, scores):
        top = torch.topk(scores, 2, dim=-1).values
        Margin.least = min(Margin.least, float((top[:, 0] - top[:, 1]).min()))
        return scores


def generate(clips, timestamps):
    """One generate() call over the clips: per clip its tokens, segment times and windows."""
    model, ids = ref.small_generate_model(convert=False)
    recorder = Recorder(model, ids["<|endoftext|>"], len(clips))
    fe = WhisperFeatureExtractor(feature_size=80, chunk_length=2)
    long_form = max(len(c) for c in clips) > fe.n_samples
    inputs = fe(clips, sampling_rate=16000, return_tensors="pt", truncation=not long_form,
                padding="longest" if long_form else "max_length", return_attention_mask=True)
    with torch.no_grad():
        out = model.generate(inputs.input_features, attention_mask=inputs.attention_mask, do_sample=False,
                             logits_processor=LogitsProcessorList([Margin()]), num_beams=1, temperature=0.0,
                             return_timestamps=timestamps, return_segments=True, condition_on_prev_tokens=False)
    times = []
    for segments in out["segments"]:
        times.append([int(round(float(s[k]) * 1000)) for s in segments for k in ("start", "end")])
    return recorder.tokens, times, recorder.windows


def main():
    committed = {t.name: np.asarray(t.data) for t in
                 gguf.GGUFReader(str(ref.OUT / "small_generate_reference.gguf")).tensors}
    audio = committed["audio"].astype(np.float32)
    assert generate([audio[:24000]], False)[0][0] == committed["short.nots.tokens"].tolist(), \
        "not the committed model"
    w = GoldenWriter(str(ref.OUT / "batch_reference.gguf"), "whisper_batch")
    for key, (spans, timestamps) in CASES.items():
        clips = [audio[s:e] for s, e in spans]
        Margin.least = float("inf")
        tokens, times, windows = generate(clips, timestamps)
        print(key, "least top-two margin %.4f" % Margin.least)
        assert Margin.least > MARGIN, f"{key}: a pick's top two differ by {Margin.least:.3g}"
        w.tensor(f"{key}.starts", np.array([s for s, _ in spans], dtype=np.int32))
        w.tensor(f"{key}.counts", np.array([e - s for s, e in spans], dtype=np.int32))
        for i, clip in enumerate(clips):
            alone = generate([clip], timestamps)
            print(f"  utterance {i}: tokens {tokens[i]} times {times[i]} windows {windows[i]}")
            assert alone == ([tokens[i]], [times[i]], [windows[i]]), f"{key}: utterance {i} alone differs"
            assert tokens[i], f"{key}: utterance {i} decodes nothing"
            w.tensor(f"{key}.{i}.tokens", np.array(tokens[i], dtype=np.int32))
            w.tensor(f"{key}.{i}.times", np.array(times[i], dtype=np.int32))
            w.tensor(f"{key}.{i}.seeks", np.array([v for pair in windows[i] for v in pair], dtype=np.int32))
    w.close()


if __name__ == "__main__":
    sys.exit(main())
