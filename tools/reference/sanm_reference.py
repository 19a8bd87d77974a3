"""Golden outputs of SANM encoder layers (self-attention with an FSMN memory block), by a PyTorch
composition of the published layer structure.

Writes speech/tests/golden/sanm.gguf: weights of a first layer (input width 24) and a regular layer
(width 16), one utterance and a batch of two, and both layers' outputs.
"""

import math
import os

import numpy as np
import torch
import torch.nn.functional as F

from golden_gguf import GoldenWriter

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "speech", "tests", "golden", "sanm.gguf")
N_FEAT, HEADS, KERNEL, FF, IN_FIRST, T = 16, 2, 5, 32, 24, 9
rng = np.random.default_rng(7)


def rand(*shape, scale=0.3, offset=0.0):
    return torch.tensor(offset + scale * rng.uniform(-1, 1, size=shape), dtype=torch.float64)


def weights(in_size):
    return {
        "norm1_w": rand(in_size, scale=0.2, offset=1.0), "norm1_b": rand(in_size, scale=0.1),
        "qkv_w": rand(3 * N_FEAT, in_size, scale=0.3), "qkv_b": rand(3 * N_FEAT, scale=0.1),
        "out_w": rand(N_FEAT, N_FEAT, scale=0.3), "out_b": rand(N_FEAT, scale=0.1),
        "fsmn": rand(N_FEAT, 1, KERNEL, scale=0.4),
        "norm2_w": rand(N_FEAT, scale=0.2, offset=1.0), "norm2_b": rand(N_FEAT, scale=0.1),
        "ff_w1": rand(FF, N_FEAT, scale=0.3), "ff_b1": rand(FF, scale=0.1),
        "ff_w2": rand(N_FEAT, FF, scale=0.2), "ff_b2": rand(N_FEAT, scale=0.1),
    }


def attention(w, x):
    b, t, _ = x.shape
    dk = N_FEAT // HEADS
    qkv = x @ w["qkv_w"].T + w["qkv_b"]
    q, k, v = torch.split(qkv, N_FEAT, dim=-1)
    # FSMN memory: depthwise convolution over time with symmetric padding, plus the values.
    pad = (KERNEL - 1) // 2
    mem = F.conv1d(F.pad(v.transpose(1, 2), (pad, pad)), w["fsmn"], groups=N_FEAT).transpose(1, 2) + v
    qh = q.view(b, t, HEADS, dk).transpose(1, 2) * dk ** -0.5
    kh = k.view(b, t, HEADS, dk).transpose(1, 2)
    vh = v.view(b, t, HEADS, dk).transpose(1, 2)
    probs = torch.softmax(qh @ kh.transpose(-2, -1), dim=-1)
    att = (probs @ vh).transpose(1, 2).reshape(b, t, N_FEAT)
    return att @ w["out_w"].T + w["out_b"] + mem


def ln(x, wt, b):
    return F.layer_norm(x, (x.shape[-1],), wt, b, eps=1e-12)


def feed_forward(w, x):
    return F.relu(x @ w["ff_w1"].T + w["ff_b1"]) @ w["ff_w2"].T + w["ff_b2"]


def layer(w, x, first):
    s = attention(w, ln(x, w["norm1_w"], w["norm1_b"]))
    x = s if first else x + s
    return x + feed_forward(w, ln(x, w["norm2_w"], w["norm2_b"]))


def main():
    out = GoldenWriter(OUT, "sanm")
    for key, value in (("n_feat", N_FEAT), ("n_heads", HEADS), ("kernel", KERNEL)):
        out.i32(key, value)
    w_first, w_layer = weights(IN_FIRST), weights(N_FEAT)
    for prefix, w in (("first", w_first), ("layer", w_layer)):
        for name, value in w.items():
            out.tensor(f"{prefix}.{name}", value)
    for batch in (1, 2):
        x = rand(batch, T, IN_FIRST, scale=1.0)
        h = layer(w_first, x, first=True)
        y = layer(w_layer, h, first=False)
        out.tensor(f"b{batch}.in", x)
        out.tensor(f"b{batch}.first_out", h)
        out.tensor(f"b{batch}.layer_out", y)
    out.close()
    print("wrote", os.path.normpath(OUT), os.path.getsize(OUT), "bytes")


if __name__ == "__main__":
    main()
