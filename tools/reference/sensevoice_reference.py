"""Golden outputs of a small SenseVoice model, by a PyTorch composition of the published structure.

    tools/reference/.venv/bin/python tools/reference/sensevoice_reference.py

The encoder is our own composition (the SANM layers of sanm_reference.py with the model's geometry, the
four prefix frames and the CTC head), so its outputs check the library against our reading of the
model, not against an independent implementation. The features are torchaudio's Kaldi filter bank
(frontend_goldens.fbank_reference), stacked and normalised.

Writes into speech/src/arch/sensevoice/tests/data: small.gguf (random weights converted by
tools/convert/sensevoice.py; small_f16.gguf and small_q8_0.gguf the same in those types) and golden.gguf (the WAV's samples, features, encoder output, CTC
log-probabilities and greedy ids, for one utterance and for a padded batch of two).
"""

import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "convert"))

from frontend_goldens import fbank_reference, read_wav  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402
from sanm_reference import feed_forward, ln  # noqa: E402
import sensevoice as converter  # noqa: E402

torch.set_num_threads(2)
OUT = os.path.join(HERE, "..", "..", "speech", "src", "arch", "sensevoice", "tests", "data")
CONFIG = dict(num_mels=8, lfr_m=7, lfr_n=6, d_model=32, n_heads=4, d_ff=64, kernel_size=5, n_blocks=3, tp_blocks=2,
              win_length=400, hop_length=160, sample_rate=16000)
D_IN = CONFIG["num_mels"] * CONFIG["lfr_m"]
TAGS = ["<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|Speech|>", "<|NEUTRAL|>",
        "<|withitn|>", "<|woitn|>"]
WORDS = ["seven", "quick", "fox", "es", "jump", "ed", "the", "a", "s", "t", "o", "e", "in", "on", "is", "it", "we",
         "he", "of", "to", "up", "go", "no", "day", "sun", "red", "cat"]
PIECES = ["<blank>", "<unk>"] + TAGS + ["\u2581" + w for w in WORDS]
EVENT_ROW, EMOTION_ROW = 1, 2
rng = np.random.default_rng(11)


def rand(*shape, scale=0.3, offset=0.0):
    return torch.tensor(offset + scale * rng.uniform(-1, 1, size=shape), dtype=torch.float64)


def layer_state(prefix, width, d, ff, k):
    s = {f"{prefix}.norm1.weight": rand(width, scale=0.2, offset=1.0), f"{prefix}.norm1.bias": rand(width, scale=0.1)}
    for part in ("q", "k", "v"):
        s[f"{prefix}.self_attn.linear_{part}.weight"] = rand(d, width, scale=0.3)
        s[f"{prefix}.self_attn.linear_{part}.bias"] = rand(d, scale=0.1)
    s.update({
        f"{prefix}.self_attn.linear_out.weight": rand(d, d, scale=0.3),
        f"{prefix}.self_attn.linear_out.bias": rand(d, scale=0.1),
        f"{prefix}.self_attn.fsmn_block.weight": rand(d, 1, k, scale=0.4),
        f"{prefix}.norm2.weight": rand(d, scale=0.2, offset=1.0), f"{prefix}.norm2.bias": rand(d, scale=0.1),
        f"{prefix}.feed_forward.w_1.weight": rand(ff, d, scale=0.3), f"{prefix}.feed_forward.w_1.bias": rand(ff, scale=0.1),
        f"{prefix}.feed_forward.w_2.weight": rand(d, ff, scale=0.2), f"{prefix}.feed_forward.w_2.bias": rand(d, scale=0.1),
    })
    return s


def model_state():
    c = CONFIG
    d, ff, k = c["d_model"], c["d_ff"], c["kernel_size"]
    s = {"embed.weight": rand(converter.PREFIX_ROWS, D_IN, scale=1.0)}
    s.update(layer_state("encoder.encoders0.0", D_IN, d, ff, k))
    for i in range(c["n_blocks"] - 1):
        s.update(layer_state(f"encoder.encoders.{i}", d, d, ff, k))
    for i in range(c["tp_blocks"]):
        s.update(layer_state(f"encoder.tp_encoders.{i}", d, d, ff, k))
    for norm in ("after_norm", "tp_norm"):
        s[f"encoder.{norm}.weight"] = rand(d, scale=0.2, offset=1.0)
        s[f"encoder.{norm}.bias"] = rand(d, scale=0.1)
    s["ctc.ctc_lo.weight"] = rand(len(PIECES), d, scale=0.5)
    s["ctc.ctc_lo.bias"] = rand(len(PIECES), scale=0.1)
    return s


def attention(s, p, x, mask):
    """x [B, T, W]; mask [B, T] of 1 for real frames."""
    b, t, _ = x.shape
    d, heads, k = CONFIG["d_model"], CONFIG["n_heads"], CONFIG["kernel_size"]
    dk = d // heads
    q, kk, v = (x @ s[f"{p}.self_attn.linear_{n}.weight"].T + s[f"{p}.self_attn.linear_{n}.bias"] for n in "qkv")
    vm = v * mask[:, :, None]
    pad = (k - 1) // 2
    mem = F.conv1d(F.pad(vm.transpose(1, 2), (pad, pad)), s[f"{p}.self_attn.fsmn_block.weight"], groups=d)
    mem = (mem.transpose(1, 2) + vm) * mask[:, :, None]
    qh = q.view(b, t, heads, dk).transpose(1, 2) * dk ** -0.5
    kh = kk.view(b, t, heads, dk).transpose(1, 2)
    vh = v.view(b, t, heads, dk).transpose(1, 2)
    scores = qh @ kh.transpose(-2, -1) + ((1 - mask) * -1e30)[:, None, None, :]
    att = (torch.softmax(scores, dim=-1) @ vh).transpose(1, 2).reshape(b, t, d)
    return att @ s[f"{p}.self_attn.linear_out.weight"].T + s[f"{p}.self_attn.linear_out.bias"] + mem


def layer(s, p, x, mask, first=False):
    w = {"ff_w1": s[f"{p}.feed_forward.w_1.weight"], "ff_b1": s[f"{p}.feed_forward.w_1.bias"],
         "ff_w2": s[f"{p}.feed_forward.w_2.weight"], "ff_b2": s[f"{p}.feed_forward.w_2.bias"]}
    a = attention(s, p, ln(x, s[f"{p}.norm1.weight"], s[f"{p}.norm1.bias"]), mask)
    x = a if first else x + a
    return x + feed_forward(w, ln(x, s[f"{p}.norm2.weight"], s[f"{p}.norm2.bias"]))


def positions(width, count):
    """Row r holds position r + 1: sines in the first half, cosines in the second."""
    half = width // 2
    pos = torch.arange(1, count + 1, dtype=torch.float64)[:, None]
    inv = torch.exp(torch.arange(half, dtype=torch.float64) * -(math.log(10000.0) / (half - 1)))
    return torch.cat([torch.sin(pos * inv), torch.cos(pos * inv)], dim=1)


def encode(s, feats, lengths, lid, textnorm):
    """feats [B, T, D_in] zero-padded; returns (encoder output, log-probabilities), both over T + 4 frames."""
    c = CONFIG
    b, t, _ = feats.shape
    rows = torch.tensor([lid, EVENT_ROW, EMOTION_ROW, textnorm])
    prefix = s["embed.weight"][rows][None].expand(b, 4, D_IN)
    x = torch.cat([prefix, feats], dim=1) * math.sqrt(c["d_model"]) + positions(D_IN, t + 4)
    mask = (torch.arange(t + 4)[None, :] < (torch.tensor(lengths)[:, None] + 4)).double()
    x = layer(s, "encoder.encoders0.0", x, mask, first=True)
    for i in range(c["n_blocks"] - 1):
        x = layer(s, f"encoder.encoders.{i}", x, mask)
    x = ln(x, s["encoder.after_norm.weight"], s["encoder.after_norm.bias"])
    for i in range(c["tp_blocks"]):
        x = layer(s, f"encoder.tp_encoders.{i}", x, mask)
    x = ln(x, s["encoder.tp_norm.weight"], s["encoder.tp_norm.bias"])
    logits = x @ s["ctc.ctc_lo.weight"].T + s["ctc.ctc_lo.bias"]
    return x, torch.log_softmax(logits, dim=-1)


def main():
    os.makedirs(OUT, exist_ok=True)
    state = model_state()
    cmvn_shift = rng.uniform(-1, 1, size=D_IN) * 3.0 - 10.0
    cmvn_scale = rng.uniform(0.2, 0.6, size=D_IN)
    config = dict(CONFIG, cmvn_shift=cmvn_shift.tolist(), cmvn_scale=cmvn_scale.tolist())
    converter.convert(state, config, PIECES, os.path.join(OUT, "small.gguf"))
    for weight_type in ("f16", "q8_0"):
        converter.convert(state, config, PIECES, os.path.join(OUT, f"small_{weight_type}.gguf"), weight_type)

    fe = dict(num_mels=CONFIG["num_mels"], frame_length=400, frame_shift=160, lfr_m=CONFIG["lfr_m"],
              lfr_n=CONFIG["lfr_n"], upscale_samples=True, apply_cmvn=True, cmvn_shift=cmvn_shift.astype(np.float32),
              cmvn_scale=cmvn_scale.astype(np.float32))
    audio = read_wav("speech")
    short = audio[: len(audio) // 2]
    out = GoldenWriter(os.path.join(OUT, "golden.gguf"), "sensevoice")
    sp = converter.SPECIAL_DEFAULTS
    for name, clip in (("speech", audio), ("short", short)):
        feats = torch.tensor(fbank_reference(clip, fe), dtype=torch.float64)
        enc, logp = encode(state, feats[None], [feats.shape[0]], sp["lang_auto"], sp["withitn"])
        out.tensor(f"{name}.samples", clip.astype(np.float32))
        out.tensor(f"{name}.features", feats)
        out.tensor(f"{name}.encoder_out", enc[0])
        out.tensor(f"{name}.log_probs", logp[0])
        out.tensor(f"{name}.ids", logp[0].argmax(dim=-1).int())
        top2 = logp[0].topk(2, dim=-1).values
        out.tensor(f"{name}.margin", top2[:, 0] - top2[:, 1])
    # A padded batch of the two: the short one's frames are masked out of attention and the memory block.
    a = torch.tensor(fbank_reference(audio, fe), dtype=torch.float64)
    b = torch.tensor(fbank_reference(short, fe), dtype=torch.float64)
    batch = torch.zeros(2, a.shape[0], D_IN, dtype=torch.float64)
    batch[0], batch[1, : b.shape[0]] = a, b
    _, logp = encode(state, batch, [a.shape[0], b.shape[0]], sp["lang_auto"], sp["withitn"])
    out.tensor("batch.log_probs", logp)
    out.i32("batch.short_frames", b.shape[0])
    out.close()
    print("wrote", os.path.normpath(OUT))


if __name__ == "__main__":
    main()
