"""GigaAM batch reference: the gigaam package's encoder on one padded batch with its lengths.

    tools/reference/.venv/bin/python tools/reference/gigaam_batch_reference.py

Writes speech/src/arch/gigaam/tests/golden/batch_reference.gguf: for three stretches of the speech of
gigaam_reference.py ("batch.starts" and "batch.counts" in samples), each stretch's features zero-padded to the
longest, the package's ConformerEncoder over the whole batch with the lengths (its attention mask and the
convolution module's padding mask), and per model K (rnnt, ctc) and utterance i: the encoder output over the
utterance's own frames "K.<i>.encoded" ([T_i, d], float64) with "K.<i>.spread", its float32 run's largest
difference over its largest magnitude, the greedy ids "K.<i>.ids" with their encoder frames
"K.<i>.frames" and the text "K.<i>.text" (RNNTGreedyDecoding on the utterance's frames of the batch; for CTC
the argmax of CTCHead over the utterance's frames, collapsed: the package's batched CTC decode cuts the
padding along the batch axis instead of time). The models are gigaam_reference.py's, rebuilt from their seeds
(the script checks they give that file's committed encoder outputs).

The subsampling is gigaam_reference.py's two stride-2 Conv1d (the package's 2-D subsampling predates the model
file), here with each stage's output zeroed past the stage's length, so that the second convolution sees the
zeros the first one's run alone pads with; that masking is ours. The script checks every utterance's encoder
output against its run alone and that every argmax margin met while decoding is above MARGIN.
"""

import copy
import os
import sys

import gguf
import numpy as np
import torch

import gigaam_reference as ref
from batch_golden import write_spans
from golden_gguf import GoldenWriter

CUTS = [(0.0, 0.7), (0.0, 0.55), (0.4, 0.9)]  # fractions of the speech, on which every margin is above MARGIN
MARGIN = 5e-3
MODELS = (("rnnt", 2, 7, 2.0), ("ctc", 3, 7, 0.0))  # as gigaam_reference.py draws them


class MaskedConv1dSubsampling(ref.Conv1dSubsampling):
    """The two stride-2 convolutions with each stage's output zeroed past that stage's length."""

    def forward(self, x, lengths):
        h = x.transpose(1, 2)
        for conv in (self.conv[0], self.conv[2]):
            h = torch.relu(conv(h))
            lengths = torch.div(lengths + 2 * self.pad - self.kernel, 2, rounding_mode="floor") + 1
            h = h * (torch.arange(h.shape[-1])[None, :] < lengths[:, None])[:, None, :]
        return h.transpose(1, 2), lengths


def committed():
    reader = gguf.GGUFReader(os.path.join(ref.OUT, "reference.gguf"))
    return {t.name: np.asarray(t.data) for t in reader.tensors}


def features(clip):
    return ref.frontend(clip, ref.PRE["n_fft"], ref.PRE["win_length"], ref.PRE["hop_length"], ref.PRE["features"])[0]


def ctc_decode(head, encoded):
    """Collapsed argmax ids with their frames, the text and the smallest top-two margin; encoded [1, d, T]."""
    log_probs = head(encoder_output=encoded)[0]
    labels = log_probs.argmax(-1).tolist()
    blank = ref.CLASSES - 1
    ids = [(k, t) for t, k in enumerate(labels) if k != blank and (t == 0 or labels[t - 1] != k)]
    top = torch.topk(log_probs, 2, dim=-1).values
    return "".join(ref.VOCAB[k] for k, _ in ids), ids, float((top[:, 0] - top[:, 1]).min())


def main():
    torch.set_num_threads(2)
    audio = ref.read_wav(ref.AUDIO)
    golden = committed()
    n = len(audio)
    spans = [(int(n * a), int(n * b)) for a, b in CUTS]
    mels = [features(audio[s:e]) for s, e in spans]
    width = max(m.shape[1] for m in mels)
    batch = torch.zeros(len(mels), ref.PRE["features"], width)
    for i, m in enumerate(mels):
        batch[i, :, :m.shape[1]] = m
    frames = torch.tensor([m.shape[1] for m in mels])
    w = GoldenWriter(os.path.join(ref.OUT, "batch_reference.gguf"), "gigaam_batch")
    write_spans(w, spans)
    whole = features(audio)
    for kind, n_layers, seed, blank_bias in MODELS:
        m = ref.randomise(ref.Asr(n_layers, kind), seed, blank_bias)
        m.encoder.pre_encode.__class__ = MaskedConv1dSubsampling
        with torch.no_grad():
            alone, _ = m.encoder(whole[None], torch.tensor([whole.shape[1]]))
            assert np.abs(alone[0].T.numpy() - golden[f"{kind}.encoded"]).max() < 1e-5, "not the committed model"
            encoded, lengths = m.encoder(batch, frames)  # [B, d, T']
            encoded64, _ = copy.deepcopy(m.encoder).double()(batch.double(), frames)
            for i, length in enumerate(lengths.tolist()):
                own = encoded[i:i + 1, :, :length]
                own64 = encoded64[i, :, :length]
                spread = float((own[0].double() - own64).abs().max() / own64.abs().max())
                single, _ = m.encoder(mels[i][None], frames[i:i + 1])
                drift = float((own - single).abs().max() / single.abs().max())
                assert drift < 1e-5, f"{kind} utterance {i}: the batch moves its run alone by {drift:.3g}"
                if kind == "rnnt":
                    text, ids, margin = ref.rnnt_decode(m.head, own)
                else:
                    text, ids, margin = ctc_decode(m.head, own)
                assert margin > MARGIN, f"{kind} utterance {i}: an argmax margin of {margin:.3g}"
                w.tensor(f"{kind}.{i}.encoded", own64.T)
                w.writer.add_float32(f"{kind}.{i}.spread", spread)
                w.tensor(f"{kind}.{i}.ids", np.array([k for k, _ in ids] or [-1], dtype=np.int32))
                w.tensor(f"{kind}.{i}.frames", np.array([t for _, t in ids] or [-1], dtype=np.int32))
                w.writer.add_string(f"{kind}.{i}.text", text)
                print(f"{kind} utterance {i}: {int(frames[i])} frames, {length} encoder frames, spread {spread:.3g}, "
                      f"margin {margin:.3g}, "
                      f"text {text!r}")
    w.close()


if __name__ == "__main__":
    sys.exit(main())
