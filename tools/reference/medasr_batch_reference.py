"""MedASR batch reference: LasrForCTC on one padded batch with its attention mask.

    tools/reference/.venv/bin/python tools/reference/medasr_batch_reference.py

Writes speech/src/arch/medasr/tests/golden/batch_reference.gguf: for three stretches of the espeak-ng speech
of the Parakeet tests ("batch.starts" and "batch.counts" in samples), LasrFeatureExtractor's padded batch
(padding to the longest, with its attention mask) through LasrForCTC at once, and per utterance i its CTC
logits over its own frames "logits.<i>" [T_enc, V] and the per-frame argmax "argmax.<i>". The model is that of
medasr_reference.py (rebuilt here from its seed; the script checks it gives that file's committed logits).
Every frame's top two logits differ by more than MARGIN, so rounding decides no token.
"""

import os
import sys

import gguf
import numpy as np
import soundfile
import torch
from transformers import LasrFeatureExtractor

import medasr_reference as ref
from golden_gguf import GoldenWriter

SPEECH = os.path.join(ref.ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
CUTS = [(0.0, 1.0), (0.0, 0.6), (0.3, 0.8)]  # fractions of the speech
MARGIN = 1e-3


def committed_logits():
    reader = gguf.GGUFReader(os.path.join(ref.OUT, "reference.gguf"))
    t = next(t for t in reader.tensors if t.name == "ctc_logits")
    return np.asarray(t.data).reshape([int(n) for n in reversed(t.shape)])


def main():
    m = ref.model()
    extractor = LasrFeatureExtractor(feature_size=16)
    with torch.no_grad():
        own = extractor(ref.read_wav(ref.AUDIO), sampling_rate=16000, return_tensors="pt")["input_features"]
        assert np.abs(m(input_features=own.float()).logits[0].numpy() - committed_logits()).max() < 1e-4, \
            "not the committed model"
    audio, rate = soundfile.read(SPEECH, dtype="float32")
    assert rate == 16000
    n = len(audio)
    spans = [(int(n * a), int(n * b)) for a, b in CUTS]
    clips = [audio[s:e] for s, e in spans]
    f = extractor(clips, sampling_rate=16000, return_tensors="pt", padding="longest", return_attention_mask=True)
    with torch.no_grad():
        out = m(input_features=f["input_features"].float(), attention_mask=f["attention_mask"])
    w = GoldenWriter(os.path.join(ref.OUT, "batch_reference.gguf"), "medasr_batch")
    w.tensor("batch.starts", np.array([s for s, _ in spans], dtype=np.int32))
    w.tensor("batch.counts", np.array([e - s for s, e in spans], dtype=np.int32))
    for i, clip in enumerate(clips):
        # The utterance's own frame count: that of its features alone.
        alone = extractor(clip, sampling_rate=16000, return_tensors="pt")["input_features"]
        with torch.no_grad():
            single = m(input_features=alone.float()).logits[0]
        t_enc = single.shape[0]
        logits = out.logits[i, :t_enc]
        top = torch.topk(logits, 2, dim=-1).values
        margin = float((top[:, 0] - top[:, 1]).min())
        assert margin > MARGIN, f"utterance {i} has a near-tie ({margin})"
        w.tensor(f"logits.{i}", logits)
        w.tensor(f"argmax.{i}", logits.argmax(-1))
        print(f"utterance {i}: {len(clip)} samples, {t_enc} frames, smallest top-two gap {margin:.3g}, "
              f"largest difference from its run alone {float((logits - single).abs().max()):.3g}")
    w.close()


if __name__ == "__main__":
    sys.exit(main())
