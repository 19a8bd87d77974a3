"""Golden outputs of a tiny FastConformer encoder, computed by an explicit PyTorch composition.

Writes speech/tests/golden/fastconformer.gguf: the random weights (seeded numpy generator), one block on a
random input, and whole encoders (full, limited, chunked-limited short and long) on random mel features.
Attention here always uses the full T x T form with explicit masks, so the graph's limited, chunked and
windowed forms are checked against it.
"""

import math
import os

import numpy as np
import torch
import torch.nn.functional as F

from golden_gguf import GoldenWriter

D, H, K, N_MELS, CH = 16, 2, 5, 8, 4
FF = 4 * D
N_LAYERS = 2
OUT = os.path.join(os.path.dirname(__file__), "..", "..", "speech", "tests", "golden", "fastconformer.gguf")

rng = np.random.default_rng(20261216)


def rand(*shape, scale=0.3, offset=0.0):
    return torch.tensor(offset + scale * rng.uniform(-1, 1, size=shape), dtype=torch.float64)


def make_weights():
    w = {
        "pre.conv0_w": rand(CH, 1, 3, 3, scale=0.5), "pre.conv0_b": rand(CH, scale=0.1),
        "pre.conv2_w": rand(CH, 1, 3, 3, scale=0.5), "pre.conv2_b": rand(CH, scale=0.1),
        "pre.conv3_w": rand(CH, CH, 1, 1, scale=0.5), "pre.conv3_b": rand(CH, scale=0.1),
        "pre.conv5_w": rand(CH, 1, 3, 3, scale=0.5), "pre.conv5_b": rand(CH, scale=0.1),
        "pre.conv6_w": rand(CH, CH, 1, 1, scale=0.5), "pre.conv6_b": rand(CH, scale=0.1),
        "pre.out_w": rand(D, CH * (N_MELS // 8), scale=0.5), "pre.out_b": rand(D, scale=0.1),
        # The causal front pads 3 per stage, so its output is wider.
        "pre.causal_out_w": rand(D, CH * 2, scale=0.5),
    }
    for i in range(N_LAYERS):
        p = f"blk.{i}."
        for ff in ("ff1", "ff2"):
            w[p + ff + "_norm_w"] = rand(D, scale=0.2, offset=1.0)
            w[p + ff + "_norm_b"] = rand(D, scale=0.1)
            w[p + ff + "_linear1_w"] = rand(FF, D, scale=0.25)
            w[p + ff + "_linear1_b"] = rand(FF, scale=0.1)
            w[p + ff + "_linear2_w"] = rand(D, FF, scale=0.12)
            w[p + ff + "_linear2_b"] = rand(D, scale=0.1)
        for n in ("attn_norm", "conv_norm", "conv_ln", "out_norm"):
            w[p + n + "_w"] = rand(D, scale=0.2, offset=1.0)
            w[p + n + "_b"] = rand(D, scale=0.1)
        for n in ("q", "k", "v", "out"):
            w[p + n + "_w"] = rand(D, D, scale=0.25)
            w[p + n + "_b"] = rand(D, scale=0.1)
        w[p + "pos_w"] = rand(D, D, scale=0.25)
        w[p + "pos_bias_u"] = rand(H, D // H, scale=0.2)
        w[p + "pos_bias_v"] = rand(H, D // H, scale=0.2)
        w[p + "pw1_w"] = rand(2 * D, D, 1, scale=0.25)
        w[p + "pw1_b"] = rand(2 * D, scale=0.1)
        w[p + "dw_w"] = rand(D, 1, K, scale=0.4)
        w[p + "dw_b"] = rand(D, scale=0.1)
        w[p + "pw2_w"] = rand(D, D, 1, scale=0.25)
        w[p + "pw2_b"] = rand(D, scale=0.1)
        w[p + "bn_scale"] = rand(D, scale=0.2, offset=1.0)
        w[p + "bn_shift"] = rand(D, scale=0.1)
    return w


def sinusoid(dist):
    """Embedding of relative distance `dist` (element 2i sin, 2i + 1 cos)."""
    i = torch.arange(0, D, 2, dtype=torch.float64)
    freq = torch.exp(-math.log(10000.0) * i / D)
    e = torch.zeros(D, dtype=torch.float64)
    e[0::2] = torch.sin(dist * freq)
    e[1::2] = torch.cos(dist * freq)
    return e


def attention_mask(t, cfg):
    """True where query i may see key j."""
    i = torch.arange(t)[:, None]
    j = torch.arange(t)[None, :]
    style, left, right = cfg["style"], cfg["left"], cfg["right"]
    if style == 1:
        c = right + 1
        ci, cj = i // c, j // c
        return (cj <= ci) & (cj >= ci - left // c)
    if left >= 0 and right >= 0:
        return (j >= i - left) & (j <= i + right)
    return torch.ones(t, t, dtype=torch.bool)


def rel_pos_attention(w, p, x, allowed):
    t = x.shape[0]
    dk = D // H
    q = (x @ w[p + "q_w"].T + w[p + "q_b"]).view(t, H, dk)
    k = (x @ w[p + "k_w"].T + w[p + "k_b"]).view(t, H, dk)
    v = (x @ w[p + "v_w"].T + w[p + "v_b"]).view(t, H, dk)
    # Positional keys for every distance i - j, gathered explicitly.
    dist = torch.arange(t)[:, None] - torch.arange(t)[None, :]
    table = torch.stack([sinusoid(float(d)) for d in range(-(t - 1), t)])  # row r: distance r - (t - 1)
    pe = (table @ w[p + "pos_w"].T).view(2 * t - 1, H, dk)
    pe_ij = pe[dist + t - 1]  # [t, t, H, dk]
    qu = q + w[p + "pos_bias_u"]
    qv = q + w[p + "pos_bias_v"]
    ac = torch.einsum("ihd,jhd->hij", qu, k)
    bd = torch.einsum("ihd,ijhd->hij", qv, pe_ij)
    scores = (ac + bd) / math.sqrt(dk)
    scores = scores.masked_fill(~allowed[None], float("-inf"))
    probs = torch.softmax(scores, dim=-1)
    out = torch.einsum("hij,jhd->ihd", probs, v).reshape(t, D)
    return out @ w[p + "out_w"].T + w[p + "out_b"]


def layer_norm(x, wt, b):
    return F.layer_norm(x, (D,), wt, b, eps=1e-5)


def feed_forward(w, p, x):
    h = layer_norm(x, w[p + "_norm_w"], w[p + "_norm_b"])
    h = F.silu(h @ w[p + "_linear1_w"].T + w[p + "_linear1_b"])
    return x + 0.5 * (h @ w[p + "_linear2_w"].T + w[p + "_linear2_b"])


def conv_module(w, p, x, cfg):
    t = x.shape[0]
    y = F.conv1d(x.T[None], w[p + "pw1_w"], w[p + "pw1_b"])  # [1, 2D, t]
    y = F.glu(y, dim=1)
    left, right = cfg["conv_left"], cfg["conv_right"]
    if left < 0 or right < 0:
        left = right = (K - 1) // 2
    y = F.pad(y, (left, right))
    y = F.conv1d(y, w[p + "dw_w"], w[p + "dw_b"], groups=D)
    if cfg["conv_ln"]:
        y = layer_norm(y[0].T, w[p + "conv_ln_w"], w[p + "conv_ln_b"]).T[None]
    else:
        y = y * w[p + "bn_scale"][None, :, None] + w[p + "bn_shift"][None, :, None]
    y = F.silu(y)
    y = F.conv1d(y, w[p + "pw2_w"], w[p + "pw2_b"])
    assert y.shape[2] == t
    return y[0].T


def block(w, i, x, cfg, trace=None):
    p = f"blk.{i}."
    x1 = feed_forward(w, p + "ff1", x)
    h = layer_norm(x1, w[p + "attn_norm_w"], w[p + "attn_norm_b"])
    x2 = x1 + rel_pos_attention(w, p, h, attention_mask(x.shape[0], cfg))
    c = layer_norm(x2, w[p + "conv_norm_w"], w[p + "conv_norm_b"])
    x3 = x2 + conv_module(w, p, c, cfg)
    x4 = feed_forward(w, p + "ff2", x3)
    out = layer_norm(x4, w[p + "out_norm_w"], w[p + "out_norm_b"])
    if trace is not None:
        trace.update(after_ff1=x1, after_attn=x2, after_conv=x3, after_ff2=x4, out=out)
    return out


def pre_encode(w, mel, causal):
    # mel [t, n_mels] -> [1, 1, t, n_mels]
    x = mel[None, None]

    def conv(x, name, stride, groups):
        kw = w[f"pre.{name}_w"]
        if causal and stride == 2:
            x = F.pad(x, (2, 1, 2, 1))
            pad = 0
        else:
            pad = 1 if stride == 2 else 0
        return F.conv2d(x, kw, w[f"pre.{name}_b"], stride=stride, padding=pad, groups=groups)

    x = F.relu(conv(x, "conv0", 2, 1))
    x = conv(x, "conv2", 2, CH)
    x = F.relu(conv(x, "conv3", 1, 1))
    x = conv(x, "conv5", 2, CH)
    x = F.relu(conv(x, "conv6", 1, 1))
    b, c, t, f = x.shape
    x = x.transpose(1, 2).reshape(t, c * f)
    out_w = w["pre.causal_out_w"] if causal else w["pre.out_w"]
    return x @ out_w.T + w["pre.out_b"]


def encoder(w, mel, cfg):
    x = pre_encode(w, mel, causal=cfg["style"] == 1)
    if cfg["xscaling"]:
        x = x * math.sqrt(D)
    for i in range(N_LAYERS):
        x = block(w, i, x, cfg)
    return x


CONFIGS = {
    # name: style, att left/right, conv left/right, conv layer norm, xscaling, mel frames
    "full": dict(style=0, left=-1, right=-1, conv_left=-1, conv_right=-1, conv_ln=0, xscaling=1, frames=96),
    "limited": dict(style=0, left=3, right=1, conv_left=-1, conv_right=-1, conv_ln=1, xscaling=0, frames=96),
    "chunked": dict(style=1, left=2, right=1, conv_left=K - 1, conv_right=0, conv_ln=0, xscaling=0, frames=96),
    "windowed": dict(style=1, left=2, right=1, conv_left=K - 1, conv_right=0, conv_ln=0, xscaling=0, frames=392),
}


def main():
    torch.manual_seed(0)
    w = make_weights()
    out = GoldenWriter(OUT, "fastconformer")
    out.i32("d_model", D)
    out.i32("n_heads", H)
    out.i32("conv_kernel", K)
    out.i32("n_mels", N_MELS)
    out.i32("n_layers", N_LAYERS)
    for name, value in w.items():
        out.tensor(name, value)

    # One block on a random sequence, full attention, with its intermediate outputs.
    x = rand(10, D, scale=1.0)
    trace = {}
    block(w, 0, x, CONFIGS["full"], trace)
    out.tensor("layer.in", x)
    for step, value in trace.items():
        out.tensor("layer." + step, value)

    for name, cfg in CONFIGS.items():
        mel = rand(cfg["frames"], N_MELS, scale=1.0)
        out.tensor(f"{name}.mel", mel.T.contiguous())  # ggml [T, n_mels]
        out.tensor(f"{name}.out", encoder(w, mel, cfg))
        for key in ("style", "left", "right", "conv_left", "conv_right", "conv_ln", "xscaling"):
            out.i32(f"{name}.{key}", cfg[key])
    # A shorter utterance for the batch test: it is padded to the length of "full" there.
    mel = rand(64, N_MELS, scale=1.0)
    out.tensor("short.mel", mel.T.contiguous())
    out.tensor("short.out", encoder(w, mel, CONFIGS["full"]))
    out.close()
    print("wrote", os.path.normpath(OUT), os.path.getsize(OUT), "bytes")


if __name__ == "__main__":
    main()
