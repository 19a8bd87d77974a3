"""Golden outputs of a small ECAPA-TDNN language identifier, with speechbrain 1.1.2 as the reference.

    tools/reference/.venv/bin/python tools/reference/ecapa_tdnn_reference.py

The network is speechbrain's `ECAPA_TDNN` (reflect "same" padding, batch norm after ReLU, attentive
statistics pooling with global context, `asp_bn`) followed by `speechbrain.lobes.models.Xvector.Classifier`
(LeakyReLU, BN, Linear, LeakyReLU, BN, Linear), in eval mode with random weights and random batch-norm
statistics, run in float64. The features are speechbrain's `Fbank` with sentence-mean `InputNormalization`.
The clips come from an integer-only generator that the C++ tests repeat bit for bit.

Writes into speech/src/arch/ecapa_tdnn/tests/data: small.gguf (converted by tools/convert/ecapa_tdnn.py),
small_q8_0.gguf (the same weights with Q8_0 matrices) and golden.gguf (per clip: the features of the 3 s
clip, and for every clip the embedding, the logits and the probabilities).
"""

import os
import sys

import numpy as np
import torch
from speechbrain.lobes.features import Fbank
from speechbrain.lobes.models.ECAPA_TDNN import ECAPA_TDNN
from speechbrain.lobes.models.Xvector import Classifier
from speechbrain.processing.features import InputNormalization

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "convert"))

from golden_gguf import GoldenWriter  # noqa: E402
import ecapa_tdnn as converter  # noqa: E402

torch.set_num_threads(2)
OUT = os.path.join(HERE, "..", "..", "speech", "src", "arch", "ecapa_tdnn", "tests", "data")
N_MELS = 24
CHANNELS = [32, 32, 32, 32, 96]
KERNELS = [5, 3, 3, 3, 1]
DILATIONS = [1, 2, 3, 4, 1]
CODES = ["en", "de", "fr", "es", "zh"]
NAMES = ["English", "German", "French", "Spanish", "Chinese"]
ALIASES = ["eng=en", "cmn=zh"]
CLIPS = [("clip3", 3.0, 1), ("clip10", 10.0, 2), ("clip31", 31.0, 3)]
MAX_SAMPLES = 480000
rng = np.random.default_rng(52)


def clip_samples(seconds, seed):
    """A triangle tone in syllable-like bursts with noise, in integers, scaled by 1/32768 (exact in f32)."""
    n = int(seconds * 16000)
    out = np.empty(n, dtype=np.float32)
    state = seed
    amplitude = 8000
    for i in range(n):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        noise = ((state >> 16) & 0x3FF) - 512
        period = 60 + 10 * seed + ((i // 1600) % 7) * 4
        tri = ((i % period) * 4 * amplitude) // period
        if tri > 2 * amplitude:
            tri = 4 * amplitude - tri
        tri -= amplitude
        level = 1 + (i // 4000) % 3
        gate = 1 if i % 4000 < 2800 else 0
        out[i] = ((tri * level) // 3 * gate + noise) / 32768.0
    return out


def randomise(module):
    """Random weights and batch-norm statistics: the default init would hide folding faults."""
    with torch.no_grad():
        for name, p in module.named_parameters():
            if name.endswith("norm.weight"):
                p.copy_(torch.tensor(rng.uniform(0.6, 1.4, p.shape)))
            elif name.endswith("bias"):
                p.copy_(torch.tensor(rng.uniform(-0.2, 0.2, p.shape)))
            else:
                fan_in = p[0].numel()
                p.copy_(torch.tensor(rng.uniform(-1.5, 1.5, p.shape) / np.sqrt(fan_in)))
        for name, b in module.named_buffers():
            if name.endswith("running_mean"):
                b.copy_(torch.tensor(rng.uniform(-0.3, 0.3, b.shape)))
            elif name.endswith("running_var"):
                b.copy_(torch.tensor(rng.uniform(0.5, 1.5, b.shape)))


def main():
    os.makedirs(OUT, exist_ok=True)
    fbank = Fbank(n_mels=N_MELS).double().eval()
    # The filterbank keeps its frequency tables as plain attributes, which .double() leaves in float32.
    bank = fbank.compute_fbanks
    for attr, value in list(vars(bank).items()):
        if torch.is_tensor(value) and value.is_floating_point():
            setattr(bank, attr, value.double())
    norm = InputNormalization(norm_type="sentence", std_norm=False).double().eval()
    encoder = ECAPA_TDNN(N_MELS, channels=CHANNELS, kernel_sizes=KERNELS, dilations=DILATIONS,
                         attention_channels=16, se_channels=8, lin_neurons=16).double()
    classifier = Classifier(input_shape=[None, None, 16], lin_blocks=1, lin_neurons=24,
                            out_neurons=len(CODES)).double()
    randomise(encoder)
    randomise(classifier)
    encoder.eval()
    classifier.eval()

    geometry = converter.geometry_of(encoder.state_dict(), classifier.state_dict(), dilations=DILATIONS)
    for path, kind in (("small.gguf", "f32"), ("small_q8_0.gguf", "q8_0")):
        converter.convert(encoder.state_dict(), classifier.state_dict(), geometry, CODES, NAMES,
                          os.path.join(OUT, path), kind, aliases=ALIASES)

    captured = {}
    classifier.out.register_forward_hook(lambda m, i, o: captured.__setitem__("logits", o))
    golden = GoldenWriter(os.path.join(OUT, "golden.gguf"), "ecapa_tdnn")
    for name, seconds, seed in CLIPS:
        samples = clip_samples(seconds, seed)
        used = torch.tensor(samples[:MAX_SAMPLES], dtype=torch.float64)[None]
        with torch.no_grad():
            feats = fbank(used)
            feats = norm(feats, torch.ones(1, dtype=torch.float64))
            emb = encoder(feats)  # [1, 1, E]
            classifier(emb)
        logits = captured["logits"][0, 0]
        probs = torch.softmax(logits, dim=0)
        if name == "clip3":
            golden.tensor(f"{name}.features", feats[0])  # [T, n_mels]
        golden.tensor(f"{name}.emb", emb[0, 0])
        golden.tensor(f"{name}.logits", logits)
        golden.tensor(f"{name}.probs", probs)
        golden.i32(f"{name}.frames", feats.shape[1])
        print(f"{name}: {samples.size} samples, {feats.shape[1]} frames, logits {logits.numpy().round(4)}")
    golden.close()


if __name__ == "__main__":
    main()
