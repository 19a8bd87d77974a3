"""PyTorch beside bench/fastconformer_encoder_bench: the same FastConformer encoder (d_model 1024, 24 blocks,
10 s of audio) with the same seeded weights (splitmix64 values, seeded by the FNV-1a hash of each tensor
name), run in float32 at 2 and 8 threads. Prints seconds, real-time factor and peak resident memory.

    python tools/reference/fastconformer_bench.py [--threads 2,8]
"""

import argparse
import math
import resource
import time

import numpy as np
import torch
import torch.nn.functional as F

D, LAYERS, HEADS, FF, K, SUB, MELS, FRAMES, SECONDS = 1024, 24, 8, 4096, 9, 256, 80, 1000, 10.0
MASK64 = (1 << 64) - 1


def fnv1a(name):
    h = 0xCBF29CE484222325
    for c in name.encode():
        h = ((h ^ c) * 0x100000001B3) & MASK64
    return h


def seeded_values(count, seed, scale):
    """The C++ test_support::seeded_values: splitmix64, uniform in [-scale, scale)."""
    with np.errstate(over="ignore"):
        i = np.arange(1, count + 1, dtype=np.uint64)
        z = np.uint64(seed) + i * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    unit = (z >> np.uint64(40)).astype(np.float32) / np.float32(1 << 24)
    return (unit * np.float32(2) - np.float32(1)) * np.float32(scale)


def tensor(name, ne, scale, offset=0.0):
    v = seeded_values(int(np.prod(ne)), fnv1a(name), scale) + np.float32(offset)
    return torch.from_numpy(v.reshape(tuple(reversed(ne))).copy())


def make_weights():
    ds, fs = 1 / math.sqrt(D), 1 / math.sqrt(FF)
    w = {}
    for n in ("conv0", "conv2", "conv5"):
        w[f"pre.{n}_w"] = tensor(f"pre.{n}_w", [3, 3, 1, SUB], 0.3)
        w[f"pre.{n}_b"] = tensor(f"pre.{n}_b", [SUB], 0.05)
    for n in ("conv3", "conv6"):
        w[f"pre.{n}_w"] = tensor(f"pre.{n}_w", [1, 1, SUB, SUB], 0.06)
        w[f"pre.{n}_b"] = tensor(f"pre.{n}_b", [SUB], 0.05)
    w["pre.out_w"] = tensor("pre.out_w", [SUB * (MELS // 8), D], 0.02)
    w["pre.out_b"] = tensor("pre.out_b", [D], 0.05)
    for i in range(LAYERS):
        p = f"blk.{i}."
        for n in ("ff1_norm", "attn_norm", "conv_norm", "ff2_norm", "out_norm"):
            w[p + n + "_w"] = tensor(p + n + "_w", [D], 0.1, 1.0)
            w[p + n + "_b"] = tensor(p + n + "_b", [D], 0.05)
        for ff in ("ff1", "ff2"):
            w[p + ff + "_linear1_w"] = tensor(p + ff + "_linear1_w", [D, FF], ds)
            w[p + ff + "_linear1_b"] = tensor(p + ff + "_linear1_b", [FF], 0.05)
            w[p + ff + "_linear2_w"] = tensor(p + ff + "_linear2_w", [FF, D], fs)
            w[p + ff + "_linear2_b"] = tensor(p + ff + "_linear2_b", [D], 0.05)
        for n in ("q", "k", "v", "out"):
            w[p + n + "_w"] = tensor(p + n + "_w", [D, D], ds)
            w[p + n + "_b"] = tensor(p + n + "_b", [D], 0.05)
        w[p + "pos_w"] = tensor(p + "pos_w", [D, D], ds)
        w[p + "pos_bias_u"] = tensor(p + "pos_bias_u", [D // HEADS, HEADS], 0.05)
        w[p + "pos_bias_v"] = tensor(p + "pos_bias_v", [D // HEADS, HEADS], 0.05)
        w[p + "pw1_w"] = tensor(p + "pw1_w", [1, D, 2 * D], ds)
        w[p + "pw1_b"] = tensor(p + "pw1_b", [2 * D], 0.05)
        w[p + "dw_w"] = tensor(p + "dw_w", [K, 1, D], 0.3)
        w[p + "dw_b"] = tensor(p + "dw_b", [D], 0.05)
        w[p + "pw2_w"] = tensor(p + "pw2_w", [1, D, D], ds)
        w[p + "pw2_b"] = tensor(p + "pw2_b", [D], 0.05)
        w[p + "bn_scale"] = tensor(p + "bn_scale", [D], 0.1, 1.0)
        w[p + "bn_shift"] = tensor(p + "bn_shift", [D], 0.05)
    return w


def sinusoid_table(t):
    dist = torch.arange(t - 1, -t, -1, dtype=torch.float64)[:, None]  # column c: distance (t - 1) - c
    freq = torch.exp(-math.log(10000.0) * torch.arange(0, D, 2, dtype=torch.float64) / D)
    pe = torch.zeros(2 * t - 1, D, dtype=torch.float64)
    pe[:, 0::2] = torch.sin(dist * freq)
    pe[:, 1::2] = torch.cos(dist * freq)
    return pe.float()


def encoder(w, mel):
    x = mel[None, None]  # [1, 1, T, F]
    x = F.relu(F.conv2d(x, w["pre.conv0_w"], w["pre.conv0_b"], stride=2, padding=1))
    x = F.conv2d(x, w["pre.conv2_w"], w["pre.conv2_b"], stride=2, padding=1, groups=SUB)
    x = F.relu(F.conv2d(x, w["pre.conv3_w"], w["pre.conv3_b"]))
    x = F.conv2d(x, w["pre.conv5_w"], w["pre.conv5_b"], stride=2, padding=1, groups=SUB)
    x = F.relu(F.conv2d(x, w["pre.conv6_w"], w["pre.conv6_b"]))
    _, c, t, f = x.shape
    x = x.transpose(1, 2).reshape(t, c * f) @ w["pre.out_w"].T + w["pre.out_b"]
    x = x * math.sqrt(D)
    pe = sinusoid_table(t)
    dk = D // HEADS
    idx = (torch.arange(t)[None, :] + t - 1 - torch.arange(t)[:, None]).expand(HEADS, t, t)

    def ln(x, p):
        return F.layer_norm(x, (D,), w[p + "_w"], w[p + "_b"], eps=1e-5)

    def ff(x, p):
        h = F.silu(F.linear(ln(x, p + "_norm"), w[p + "_linear1_w"], w[p + "_linear1_b"]))
        return x + 0.5 * F.linear(h, w[p + "_linear2_w"], w[p + "_linear2_b"])

    for i in range(LAYERS):
        p = f"blk.{i}."
        x = ff(x, p + "ff1")
        h = ln(x, p + "attn_norm")
        q = F.linear(h, w[p + "q_w"], w[p + "q_b"]).view(t, HEADS, dk)
        k = F.linear(h, w[p + "k_w"], w[p + "k_b"]).view(t, HEADS, dk).transpose(0, 1)
        v = F.linear(h, w[p + "v_w"], w[p + "v_b"]).view(t, HEADS, dk).transpose(0, 1)
        pp = F.linear(pe, w[p + "pos_w"]).view(2 * t - 1, HEADS, dk).transpose(0, 1)
        qu = (q + w[p + "pos_bias_u"]).transpose(0, 1)
        qv = (q + w[p + "pos_bias_v"]).transpose(0, 1)
        bd = torch.gather(qv @ pp.transpose(1, 2), 2, idx)
        probs = torch.softmax((qu @ k.transpose(1, 2) + bd) / math.sqrt(dk), dim=-1)
        att = (probs @ v).transpose(0, 1).reshape(t, D)
        x = x + F.linear(att, w[p + "out_w"], w[p + "out_b"])
        c = ln(x, p + "conv_norm").T[None]
        c = F.glu(F.conv1d(c, w[p + "pw1_w"], w[p + "pw1_b"]), dim=1)
        c = F.conv1d(c, w[p + "dw_w"], w[p + "dw_b"], padding=(K - 1) // 2, groups=D)
        c = F.silu(c * w[p + "bn_scale"][None, :, None] + w[p + "bn_shift"][None, :, None])
        c = F.conv1d(c, w[p + "pw2_w"], w[p + "pw2_b"])
        x = x + c[0].T
        x = ff(x, p + "ff2")
        x = ln(x, p + "out_norm")
    return x


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="2,8")
    args = parser.parse_args()
    w = make_weights()
    mel = torch.from_numpy(seeded_values(FRAMES * MELS, fnv1a("mel"), 1.0).reshape(MELS, FRAMES).T.copy())
    weight_mib = sum(t.numel() * 4 for t in w.values()) / 2**20
    print(f"PyTorch {torch.__version__} float32, weights {weight_mib:.1f} MiB")
    print(f"{'threads':>7} {'seconds':>10} {'RTF':>8} {'mean|out|':>10}")
    with torch.inference_mode():
        for n in (int(s) for s in args.threads.split(",")):
            torch.set_num_threads(n)
            encoder(w, mel)  # warm-up
            start = time.perf_counter()
            out = encoder(w, mel)
            seconds = time.perf_counter() - start
            print(f"{n:>7} {seconds:>10.3f} {seconds / SECONDS:>8.4f} {out.abs().mean().item():>10.5f}", flush=True)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident set of the whole run: {peak:.1f} MiB")


if __name__ == "__main__":
    main()
