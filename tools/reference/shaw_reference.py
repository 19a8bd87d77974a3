"""Golden output of block-local self-attention with Shaw relative positions, by a PyTorch composition:
layer norm, queries and stacked keys/values without bias, blocks of C frames, scores
(q·k + q·E[i - j]) / sqrt(dh) with the padded keys masked, and the output projection.

Writes speech/tests/golden/shaw.gguf.
"""

import math
import os

import numpy as np
import torch
import torch.nn.functional as F

from golden_gguf import GoldenWriter

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "speech", "tests", "golden", "shaw.gguf")
D, H, DH, C, NB, T, MAXPOS = 16, 2, 8, 4, 3, 10, 5
rng = np.random.default_rng(11)


def rand(*shape, scale=0.3, offset=0.0):
    return torch.tensor(offset + scale * rng.uniform(-1, 1, size=shape), dtype=torch.float64)


def main():
    w = {
        "norm_w": rand(D, scale=0.2, offset=1.0), "norm_b": rand(D, scale=0.1),
        "q_w": rand(H * DH, D), "kv_w": rand(2 * H * DH, D), "rel_emb": rand(2 * MAXPOS + 1, DH, scale=0.5),
        "out_w": rand(D, H * DH), "out_b": rand(D, scale=0.1),
    }
    x = rand(T, D, scale=1.0)
    s = F.layer_norm(x, (D,), w["norm_w"], w["norm_b"], eps=1e-5)
    s = torch.cat([s, torch.zeros(C * NB - T, D, dtype=torch.float64)])
    q = (s @ w["q_w"].T).view(NB, C, H, DH).transpose(1, 2)  # [NB, H, C, DH]
    kv = s @ w["kv_w"].T
    k = kv[:, : H * DH].reshape(NB, C, H, DH).transpose(1, 2)
    v = kv[:, H * DH:].reshape(NB, C, H, DH).transpose(1, 2)
    pos = torch.arange(C)
    dist = (pos[:, None] - pos[None, :]).clamp(-MAXPOS, MAXPOS) + MAXPOS  # [i, j]
    e = w["rel_emb"][dist]  # [C, C, DH]
    pos_scores = torch.einsum("nhid,ijd->nhij", q, e)
    scores = (q @ k.transpose(-1, -2) + pos_scores) / math.sqrt(DH)
    key_frame = torch.arange(NB)[:, None] * C + pos[None, :]  # [NB, C]
    scores = scores.masked_fill((key_frame >= T)[:, None, None, :], float("-inf"))
    att = (torch.softmax(scores, -1) @ v).transpose(1, 2).reshape(NB * C, H * DH)[:T]
    y = att @ w["out_w"].T + w["out_b"]

    out = GoldenWriter(OUT, "shaw")
    for key, value in (("d", D), ("heads", H), ("head_dim", DH), ("block", C), ("blocks", NB), ("frames", T),
                       ("max_pos", MAXPOS)):
        out.i32(key, value)
    for name, value in w.items():
        out.tensor(name, value)
    out.tensor("in", x)
    out.tensor("out", y)
    out.close()
    print("wrote", os.path.normpath(OUT), os.path.getsize(OUT), "bytes")


if __name__ == "__main__":
    main()
