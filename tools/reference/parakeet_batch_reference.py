"""Parakeet batch reference: the classes' generate() on one padded batch with its attention mask.

    tools/reference/.venv/bin/python tools/reference/parakeet_batch_reference.py

Writes speech/tests/golden/parakeet_batch_reference.gguf: for three stretches of the espeak-ng speech of the
Parakeet tests ("batch.starts" and "batch.counts" in samples), ParakeetFeatureExtractor's padded batch
(padding to the longest, with its attention mask) through ParakeetForTDT.generate() and
ParakeetForCTC.generate() at once, and per utterance i the tokens "<head>.<i>.tokens" as (id, frame,
duration). The models are those of parakeet_reference.py (rebuilt here from its seed; the script checks they
give that file's committed encoder output).

As in parakeet_reference.py: TDT generate() gets the logits processor that keeps the duration logits out of
the token choice, and a masked batch runs in float32 (transformers' float64 attention fills masked rows
with NaN).
"""

import copy
import os
import sys

import gguf
import numpy as np
import soundfile
import torch
from transformers import LogitsProcessorList, ParakeetFeatureExtractor

import parakeet_reference as ref

# Three stretches of the speech (fractions of it) on which every CTC frame's top two logits differ by more
# than 0.01, so float32 rounding decides no token (the whole speech has a frame at 0.003).
CUTS = [(0.05, 0.95), (0, 0.65), (0.15, 0.7)]
MARGIN = 0.01


def committed_encoder_output():
    reader = gguf.GGUFReader(os.path.join(ref.GOLDEN, "parakeet_reference.gguf"))
    t = next(t for t in reader.tensors if t.name == "enc")
    return np.asarray(t.data).reshape([int(n) for n in reversed(t.shape)])


def tdt_rows(out, lengths):
    rows = []
    for b in range(out.sequences.shape[0]):
        tokens, t = [], 0
        for k, advance in zip(out.sequences[b, 1:].tolist(), out.durations[b, 1:].tolist()):
            if t >= lengths[b]:
                break
            if k != ref.BLANK:
                tokens.append((k, t, advance))
            t += advance
        rows.append(tokens)
    return rows


def ctc_rows(sequences, lengths):
    rows = []
    for b in range(sequences.shape[0]):
        tokens, prev = [], ref.BLANK
        for j, k in enumerate(sequences[b, :lengths[b]].tolist()):
            if k != prev and k != ref.BLANK:
                tokens.append((k, j, 1))
            prev = k
        rows.append(tokens)
    return rows


def main():
    torch.set_num_threads(1)
    audio, rate = soundfile.read(ref.AUDIO, dtype="float32")
    assert rate == 16000
    models = ref.build_models(ref.SEED)
    extractor = ParakeetFeatureExtractor(feature_size=ref.N_MELS)
    whole = extractor(audio, sampling_rate=16000, return_tensors="pt").input_features.double()
    with torch.no_grad():
        enc = models["tdt"].encoder(input_features=whole).last_hidden_state[0].numpy()
    assert np.abs(enc - committed_encoder_output()).max() < 1e-5, "not the committed models"

    n = len(audio)
    spans = [(int(n * a), n if b is None else int(n * b)) for a, b in CUTS]
    clips = [audio[s:e] for s, e in spans]
    f = extractor(clips, sampling_rate=16000, return_tensors="pt", padding="longest")
    out = ref.GoldenWriter(os.path.join(ref.GOLDEN, "parakeet_batch_reference.gguf"), "parakeet_batch")
    out.tensor("batch.starts", np.array([s for s, _ in spans], dtype=np.int32))
    out.tensor("batch.counts", np.array([e - s for s, e in spans], dtype=np.int32))
    with torch.no_grad():
        tdt = copy.deepcopy(models["tdt"]).float()
        lengths = tdt.encoder._get_subsampling_output_length(f.attention_mask.sum(-1)).tolist()
        result = tdt.generate(input_features=f.input_features, attention_mask=f.attention_mask,
                              logits_processor=LogitsProcessorList([ref.TokenLogitsOnly()]))
        rows = {"tdt": tdt_rows(result, lengths)}
        ctc = copy.deepcopy(models["ctc"]).float()
        rows["ctc"] = ctc_rows(ctc.generate(input_features=f.input_features, attention_mask=f.attention_mask),
                               lengths)
        logits = ctc(input_features=f.input_features, attention_mask=f.attention_mask).logits
        for b, length in enumerate(lengths):
            top = logits[b, :length].sort(-1).values
            assert float((top[:, -1] - top[:, -2]).min()) > MARGIN, f"utterance {b} has a CTC near-tie"
    for head, per_utterance in rows.items():
        for i, tokens in enumerate(per_utterance):
            out.tensor(f"{head}.{i}.tokens", np.array(tokens, dtype=np.int32).reshape(-1, 3))
            print(f"{head} utterance {i} ({spans[i][1] - spans[i][0]} samples, {lengths[i]} frames):", tokens)
    out.close()


if __name__ == "__main__":
    sys.exit(main())
