"""Parakeet reference: tiny model files in our tensor names and the outputs a PyTorch composition gives.

Writes, under speech/tests/golden/:
  parakeet_tdt.gguf, parakeet_rnnt.gguf, parakeet_ctc.gguf  model files (one shared encoder, three heads)
  parakeet_reference.gguf                                     a mel input, the encoder output, and the greedy
                                                              tokens of each head (id, frame, duration, confidence)

The encoder is the explicit FastConformer composition of fastconformer_reference.py (same sizes), with a
BatchNorm given as running statistics; the predictor is torch.nn.LSTM with an nn.Embedding, the joint and
the CTC head nn.Linear. The greedy loops below are written from the decoding rules, independently of the
library's code.
"""

import math
import os

import gguf
import numpy as np
import torch

import fastconformer_reference as fc
from golden_gguf import GoldenWriter

HERE = os.path.dirname(__file__)
GOLDEN = os.path.join(HERE, "..", "..", "speech", "tests", "golden")
PIECES = ["<unk>", "\u2581the", "\u2581qu", "ick", "\u2581fox", "s", "<en-US>", "\u2581a", "b", "\u2581brown"]
V = len(PIECES) + 1  # classes with the blank last
PRED_H = 8
JOINT_H = 12
DURATIONS = [0, 1, 2, 3, 4]
MAX_SYMBOLS = 10
CFG = dict(style=0, left=-1, right=-1, conv_left=-1, conv_right=-1, conv_ln=0, xscaling=1, frames=96)


def batch_norm_stats(w):
    """Raw BatchNorm parameters whose fold gives the composition's scale and shift."""
    stats = {}
    for i in range(fc.N_LAYERS):
        p = f"blk.{i}."
        gamma = fc.rand(fc.D, scale=0.3, offset=1.0)
        beta = fc.rand(fc.D, scale=0.1)
        mean = fc.rand(fc.D, scale=0.2)
        var = fc.rand(fc.D, scale=0.3, offset=1.0)
        scale = gamma / torch.sqrt(var + 1e-5)
        w[p + "bn_scale"] = scale
        w[p + "bn_shift"] = beta - mean * scale
        stats[i] = (gamma, beta, mean, var)
    return stats


def f32(t):
    if hasattr(t, "detach"):
        t = t.detach().cpu().numpy()
    return np.ascontiguousarray(t, dtype=np.float32)


def encoder_tensors(w, stats):
    """Our names for the composition's weights (numpy shapes are ggml shapes reversed)."""
    t = {}
    for src, dst in (("conv0", "0"), ("conv2", "2"), ("conv3", "3"), ("conv5", "5"), ("conv6", "6")):
        t[f"enc.pre_encode.conv.{dst}.weight"] = w[f"pre.{src}_w"]
        t[f"enc.pre_encode.conv.{dst}.bias"] = w[f"pre.{src}_b"]
    t["enc.pre_encode.out.weight"] = w["pre.out_w"]
    t["enc.pre_encode.out.bias"] = w["pre.out_b"]
    for i in range(fc.N_LAYERS):
        s = f"blk.{i}."
        d = f"enc.blocks.{i}."
        names = {
            "ff1_norm": "norm_ff1", "attn_norm": "norm_attn", "conv_norm": "norm_conv", "ff2_norm": "norm_ff2",
            "out_norm": "norm_out",
        }
        for a, b in names.items():
            t[d + b + ".weight"] = w[s + a + "_w"]
            t[d + b + ".bias"] = w[s + a + "_b"]
        for ff in ("ff1", "ff2"):
            for lin in ("linear1", "linear2"):
                t[f"{d}{ff}.{lin}.weight"] = w[f"{s}{ff}_{lin}_w"]
                t[f"{d}{ff}.{lin}.bias"] = w[f"{s}{ff}_{lin}_b"]
        for a, b in (("q", "linear_q"), ("k", "linear_k"), ("v", "linear_v"), ("out", "linear_out")):
            t[f"{d}attn.{b}.weight"] = w[s + a + "_w"]
            t[f"{d}attn.{b}.bias"] = w[s + a + "_b"]
        t[d + "attn.linear_pos.weight"] = w[s + "pos_w"]
        t[d + "attn.pos_bias_u"] = w[s + "pos_bias_u"]
        t[d + "attn.pos_bias_v"] = w[s + "pos_bias_v"]
        for a, b in (("pw1", "pointwise1"), ("dw", "depthwise"), ("pw2", "pointwise2")):
            t[f"{d}conv.{b}.weight"] = w[s + a + "_w"]
            t[f"{d}conv.{b}.bias"] = w[s + a + "_b"]
        gamma, beta, mean, var = stats[i]
        t[d + "conv.bn.weight"] = gamma
        t[d + "conv.bn.bias"] = beta
        t[d + "conv.bn.running_mean"] = mean
        t[d + "conv.bn.running_var"] = var
    return t


def write_model(path, head, tensors):
    w = gguf.GGUFWriter(path, "parakeet")
    w.add_string("stt.variant", f"reference-{head}")
    w.add_string("tokenizer.ggml.model", "unigram")
    w.add_token_list(PIECES)
    w.add_token_types([2] + [1] * (len(PIECES) - 1))
    p = "stt.parakeet."
    w.add_string(p + "head_kind", head)
    for key, value in (("n_layers", fc.N_LAYERS), ("d_model", fc.D), ("n_heads", fc.H), ("d_ff", 4 * fc.D),
                       ("conv_kernel", fc.K), ("subsampling_factor", 8), ("subsampling_channels", fc.CH),
                       ("pos_emb_max_len", 5000)):
        w.add_uint32(p + "encoder." + key, value)
    w.add_bool(p + "encoder.use_bias", True)
    w.add_bool(p + "encoder.xscaling", bool(CFG["xscaling"]))
    if head != "ctc":
        w.add_uint32(p + "predictor.hidden", PRED_H)
        w.add_uint32(p + "predictor.n_layers", 1)
        w.add_uint32(p + "predictor.vocab", V)
        w.add_uint32(p + "joint.hidden", JOINT_H)
        w.add_uint32(p + "joint.num_extra_outputs", len(DURATIONS) if head == "tdt" else 0)
        w.add_string(p + "joint.activation", "relu")
    if head == "tdt":
        w.add_array(p + "tdt.durations", DURATIONS)
        w.add_uint32(p + "tdt.max_symbols", MAX_SYMBOLS)
    w.add_string("stt.frontend.type", "mel")
    for key, value in (("num_mels", fc.N_MELS), ("sample_rate", 16000), ("n_fft", 512), ("win_length", 400),
                       ("hop_length", 160)):
        w.add_uint32("stt.frontend." + key, value)
    w.add_string("stt.frontend.window", "hann")
    w.add_string("stt.frontend.normalize", "per_feature")
    for key, value in (("dither", 0.0), ("pre_emphasis", 0.97), ("f_min", 0.0), ("f_max", 8000.0)):
        w.add_float32("stt.frontend." + key, value)
    for name, value in tensors.items():
        w.add_tensor(name, f32(value))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def softmax_confidence(logits):
    x = logits.astype(np.float64)
    p = np.exp(x - x.max())
    p /= p.sum()
    h = -(p * np.log(p + 1e-10)).sum()
    return 1.0 - h / math.log(len(x))


class Transducer:
    def __init__(self, n_out):
        self.embed = torch.nn.Embedding(V, PRED_H)
        self.lstm = torch.nn.LSTM(PRED_H, PRED_H, num_layers=1)
        self.enc = torch.nn.Linear(fc.D, JOINT_H)
        self.pred = torch.nn.Linear(PRED_H, JOINT_H)
        self.out = torch.nn.Linear(JOINT_H, n_out)
        with torch.no_grad():
            self.enc.weight.mul_(3.0)  # the frames, not the predictor, should decide most steps

    def predict(self, token, state):
        x = torch.zeros(1, 1, PRED_H) if token < 0 else self.embed(torch.tensor([[token]]))
        y, state = self.lstm(x, state)
        return y[0, 0], state

    def logits(self, enc_frame, g):
        return self.out(torch.relu(self.enc(enc_frame) + self.pred(g))).detach().numpy()

    def tensors(self):
        return {
            "pred.embed.weight": self.embed.weight,
            "pred.lstm.0.Wx": self.lstm.weight_ih_l0,
            "pred.lstm.0.Wh": self.lstm.weight_hh_l0,
            "pred.lstm.0.bias": self.lstm.bias_ih_l0 + self.lstm.bias_hh_l0,
            "joint.enc.weight": self.enc.weight, "joint.enc.bias": self.enc.bias,
            "joint.pred.weight": self.pred.weight, "joint.pred.bias": self.pred.bias,
            "joint.out.weight": self.out.weight, "joint.out.bias": self.out.bias,
        }


def zero_state():
    return (torch.zeros(1, 1, PRED_H), torch.zeros(1, 1, PRED_H))


def greedy_tdt(model, enc):
    out, t, sym, last = [], 0, 0, -1
    state = zero_state()
    g, next_state = model.predict(last, state)
    steps, cap = 0, 16 * len(enc) + 1024
    while t < len(enc) and steps < cap:
        x = model.logits(enc[t], g)
        k = int(np.argmax(x[:V]))
        dur = DURATIONS[int(np.argmax(x[V:]))]
        if k != V - 1:
            out.append((k, t, dur, softmax_confidence(x[:V])))
            state, last = next_state, k
            g, next_state = model.predict(last, state)
        steps += 1
        if dur > 0:
            t, sym = t + dur, 0
        elif sym + 1 >= MAX_SYMBOLS or k == V - 1:
            t, sym = t + 1, 0
        else:
            sym += 1
    return out


def greedy_rnnt(model, enc):
    out, t, sym, last = [], 0, 0, -1
    state = zero_state()
    g, next_state = model.predict(last, state)
    while t < len(enc):
        x = model.logits(enc[t], g)
        k = int(np.argmax(x[:V]))
        if k == V - 1:
            t, sym = t + 1, 0
            continue
        out.append((k, t, 1, softmax_confidence(x[:V])))
        state, last = next_state, k
        g, next_state = model.predict(last, state)
        if sym + 1 >= MAX_SYMBOLS:
            t, sym = t + 1, 0
        else:
            sym += 1
    return out


def greedy_ctc(head, enc):
    logp = torch.log_softmax(head(enc), dim=-1).detach().numpy()
    out, prev = [], -1
    for j, row in enumerate(logp):
        k = int(np.argmax(row))
        if k != prev and k != V - 1:
            out.append((k, j, 1, float(np.exp(row[k]))))
        prev = k
    return out


def main():
    torch.manual_seed(20261216)
    w = fc.make_weights()
    stats = batch_norm_stats(w)
    mel = fc.rand(CFG["frames"], fc.N_MELS, scale=1.0)
    with torch.no_grad():
        enc = fc.encoder(w, mel, CFG).float()
        # The decoders read frames that vary more than this tiny random encoder's output does.
        frames = torch.randn(40, fc.D)
        tdt = Transducer(V + len(DURATIONS))
        rnnt = Transducer(V)
        ctc = torch.nn.Linear(fc.D, V)
        heads = {
            "tdt": (tdt.tensors(), greedy_tdt(tdt, frames)),
            "rnnt": (rnnt.tensors(), greedy_rnnt(rnnt, frames)),
            "ctc": ({"head.ctc.weight": ctc.weight[:, :, None], "head.ctc.bias": ctc.bias}, greedy_ctc(ctc, frames)),
        }
    base = encoder_tensors(w, stats)
    out = GoldenWriter(os.path.join(GOLDEN, "parakeet_reference.gguf"), "parakeet")
    out.tensor("mel", mel.T.contiguous())  # ggml [T, n_mels]
    out.tensor("enc", enc)
    out.tensor("frames", frames)
    for head, (tensors, tokens) in heads.items():
        write_model(os.path.join(GOLDEN, f"parakeet_{head}.gguf"), head, {**base, **tensors})
        out.tensor(f"{head}.tokens", np.array([[k, t, d] for k, t, d, _ in tokens], dtype=np.int32).reshape(-1, 3))
        out.tensor(f"{head}.confidence", np.array([c for *_, c in tokens], dtype=np.float32))
        print(head, len(tokens), "tokens:", [k for k, *_ in tokens])
    out.close()


if __name__ == "__main__":
    main()
