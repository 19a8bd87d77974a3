"""SenseVoice batch reference: transformers' Fun-ASR-Nano encoder on one padded batch of three with its mask.

    tools/reference/.venv/bin/python tools/reference/sensevoice_batch_reference.py

Writes speech/src/arch/sensevoice/tests/data/batch_reference.gguf: for three stretches of the WAV of
sensevoice_reference.py ("batch.starts" and "batch.counts" in samples), each stretch's features (torchaudio's
Kaldi filter bank, stacked and normalised as there) zero-padded to the longest, the prefix frames before each,
FunAsrNanoEncoder over the whole batch with the feature mask, and per utterance i over its own frames (prefix
included) the CTC log-probabilities "log_probs.<i>", their argmax "ids.<i>" and top-two margins "margin.<i>"
(float64), and "spread.<i>": the float32 run's largest difference from them over their largest magnitude. The model is small.gguf's, rebuilt by sensevoice_reference.build (the script checks it gives the
committed log-probabilities); the prefix frames and the CTC head are our reading, as there. The script checks
each utterance's log-probabilities against its run alone.
"""

import copy
import os
import sys

import gguf
import numpy as np
import torch

import sensevoice_reference as ref
from batch_golden import write_spans
from golden_gguf import GoldenWriter

CUTS = [(0.0, 1.0), (0.0, 0.4), (0.3, 0.9)]  # fractions of the speech


def committed(name):
    reader = gguf.GGUFReader(os.path.join(ref.OUT, "golden.gguf"))
    t = next(t for t in reader.tensors if t.name == name)
    return np.asarray(t.data).reshape([int(n) for n in reversed(t.shape)])


def main():
    encoder, own, _, _, fe = ref.build()
    sp = ref.converter.SPECIAL_DEFAULTS
    audio = ref.read_wav("speech")
    whole = torch.tensor(ref.fbank_reference(audio, fe), dtype=torch.float64)
    _, logp = ref.encode(encoder, own, whole[None], [whole.shape[0]], sp["lang_auto"], sp["withitn"])
    assert np.abs(logp[0].numpy() - committed("speech.log_probs")).max() < 1e-4, "not the committed model"
    n = len(audio)
    spans = [(int(n * a), int(n * b)) for a, b in CUTS]
    feats = [torch.tensor(ref.fbank_reference(audio[s:e], fe), dtype=torch.float64) for s, e in spans]
    width = max(f.shape[0] for f in feats)
    batch = torch.zeros(len(feats), width, ref.D_IN, dtype=torch.float64)
    for i, f in enumerate(feats):
        batch[i, :f.shape[0]] = f
    lengths = [f.shape[0] for f in feats]
    _, logp = ref.encode(encoder, own, batch, lengths, sp["lang_auto"], sp["withitn"])
    own32 = {k: v.float() for k, v in own.items()}
    _, logp32 = ref.encode(copy.deepcopy(encoder).float(), own32, batch.float(), lengths, sp["lang_auto"],
                           sp["withitn"])
    w = GoldenWriter(os.path.join(ref.OUT, "batch_reference.gguf"), "sensevoice_batch")
    write_spans(w, spans)
    for i, f in enumerate(feats):
        own_rows = logp[i, :f.shape[0] + 4]
        _, alone = ref.encode(encoder, own, f[None], [f.shape[0]], sp["lang_auto"], sp["withitn"])
        drift = float((own_rows - alone[0]).abs().max())
        assert drift < 1e-9, f"utterance {i}: the batch moves its run alone by {drift:.3g}"
        spread = float((logp32[i, :f.shape[0] + 4].double() - own_rows).abs().max() / own_rows.abs().max())
        w.tensor(f"spread.{i}", np.array([spread]))
        top = own_rows.topk(2, dim=-1).values
        w.tensor(f"log_probs.{i}", own_rows)
        w.tensor(f"ids.{i}", own_rows.argmax(dim=-1).int())
        w.tensor(f"margin.{i}", top[:, 0] - top[:, 1])
        print(f"utterance {i}: {f.shape[0]} frames, spread {spread:.3g}, ids {own_rows.argmax(dim=-1).tolist()}")
    w.close()


if __name__ == "__main__":
    sys.exit(main())
