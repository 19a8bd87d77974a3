"""Granite Speech NAR goldens from a composition of reference parts with a small random configuration.

    tools/reference/.venv/bin/python tools/reference/granite_speech_nar_reference.py

transformers 5.23.0 has no class for the whole model, so this is a weaker reference: transformers'
GraniteSpeechCTCEncoder (the same conformer blocks, self-conditioning after L / 2 blocks) run block by
block to capture the projector's layers, an nn.Linear BPE-CTC head, the windowed Q-Former projector in
plain PyTorch below (its GELU is the tanh form), the language model transformers' GraniteForCausalLM
(tied head) on `inputs_embeds` with an all-zero 4-D mask (every position sees every other), features from
torchaudio's MelSpectrogram without its last frame, and the host steps (pooled BPE-CTC hypothesis, text
slots, collapse) in numpy. Only the encoder, the decoder and the mel spectrogram are independent parts.

Configuration: encoder 4 blocks 32 wide (2 heads, context 4, max_pos_emb 8, kernel 5, 12 characters),
layer_indices [2, -1], a 41-class BPE head (blank 0) pooled over 3 frames, projector 2 blocks 32 wide
(windows of 15 frames, rate 5), decoder 2 layers 64 wide with 4 query and 2 key/value heads, 40 pieces.

Writes speech/src/arch/granite_nar/tests/golden/:
- small.gguf: the model converted by tools/convert/granite_speech_nar.py (without front-end tensors: the
  loader builds the HTK filterbank and the window);
- reference.gguf, on speech/tests/golden/audio/speech.wav: the stacked features, "enc.cat_out", the
  character and BPE CTC logits, the blank probabilities, "proj.out", the hypothesis, the text slots,
  "dec.text_logits" with its top-two margins and the collapsed ids; and the projector alone on random input of 40 frames
  ("proj.in.40", "proj.out.40").
"""

import math
import os
import sys
import wave

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

torch.set_num_threads(2)

import torchaudio  # noqa: E402
from transformers import GraniteConfig, GraniteForCausalLM  # noqa: E402
from transformers.models.granite_speech.configuration_granite_speech import GraniteSpeechEncoderConfig  # noqa: E402
from transformers.models.granite_speech.modeling_granite_speech import GraniteSpeechCTCEncoder  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import granite_speech_nar  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "granite_nar", "tests", "golden")
AUDIO = os.path.join(ROOT, "speech", "tests", "golden", "audio", "speech.wav")
MELS = 16
VOCAB = 40
BOS, EOS = 1, 2
POOL = 3
LAYER_INDICES = [2, -1]
ENCODER = dict(input_dim=2 * MELS, num_layers=4, hidden_dim=32, feedforward_mult=2, num_heads=2, output_dim=12,
               context_size=4, max_pos_emb=8, conv_kernel_size=5, conv_expansion_factor=2, dropout=0.0)
PROJECTOR = dict(num_layers=2, hidden_size=32, mlp_ratio=2, num_heads=2, encoder_dim=32, layer_norm_eps=1e-6)
WINDOW, RATE = 15, 5
TEXT = dict(vocab_size=VOCAB, hidden_size=64, intermediate_size=128, num_hidden_layers=2, num_attention_heads=4,
            num_key_value_heads=2, max_position_embeddings=512, rms_norm_eps=1e-6, embedding_multiplier=2.0,
            attention_multiplier=0.2, residual_multiplier=0.5, logits_scaling=2.0, tie_word_embeddings=True,
            bos_token_id=BOS, eos_token_id=EOS, pad_token_id=0)


class QFormerBlock(nn.Module):
    def __init__(self, n, ratio, eps):
        super().__init__()
        self.norm_attn = nn.LayerNorm(n, eps=eps)
        self.cross_attn_q, self.cross_attn_k = nn.Linear(n, n), nn.Linear(n, n)
        self.cross_attn_v, self.cross_attn_o = nn.Linear(n, n), nn.Linear(n, n)
        self.norm_ffn = nn.LayerNorm(n, eps=eps)
        self.ffn_fc1, self.ffn_fc2 = nn.Linear(n, n * ratio), nn.Linear(n * ratio, n)


class Projector(nn.Module):
    """Windowed Q-Former: queries from averaged frames attend to their window's frames."""

    def __init__(self, cfg, layers, llm_dim, window=None, rate=None):
        super().__init__()
        self.window, self.rate = window or WINDOW, rate or RATE
        n, g, eps = cfg["hidden_size"], cfg["encoder_dim"], cfg["layer_norm_eps"]
        self.heads, self.eps = cfg["num_heads"], eps
        self.layer_norms = nn.ModuleList([nn.LayerNorm(g, eps=eps) for _ in range(layers)])
        self.layer_projector = nn.Linear(g * layers, n)
        self.query = nn.Parameter(torch.randn(1, self.window // self.rate, n) * 0.5)
        self.window_positions = nn.Parameter(torch.randn(1, self.window, n) * 0.5)
        self.blocks = nn.ModuleList([QFormerBlock(n, cfg["mlp_ratio"], eps) for _ in range(cfg["num_layers"])])
        self.out_norm = nn.LayerNorm(n, eps=eps)
        self.out_linear = nn.Linear(n, llm_dim)
        self.g = g

    def forward(self, x):  # x [T, G * S]
        t = x.shape[0]
        parts = [norm(x[:, i * self.g:(i + 1) * self.g]) for i, norm in enumerate(self.layer_norms)]
        h = F.gelu(self.layer_projector(torch.cat(parts, -1)), approximate="tanh")
        win, rate = self.window, self.rate
        n_win = math.ceil(t / win)
        h = F.pad(h, (0, 0, 0, n_win * win - t))
        windows = h.reshape(n_win, win, -1)
        kv = windows + self.window_positions
        b = windows.reshape(n_win, win // rate, rate, -1).mean(2) + self.query
        d = b.shape[-1] // self.heads
        for blk in self.blocks:
            f = blk.norm_attn(b)
            q = blk.cross_attn_q(f).reshape(n_win, -1, self.heads, d).transpose(1, 2)
            k = blk.cross_attn_k(kv).reshape(n_win, -1, self.heads, d).transpose(1, 2)
            v = blk.cross_attn_v(kv).reshape(n_win, -1, self.heads, d).transpose(1, 2)
            p = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), -1)
            o = blk.cross_attn_o((p @ v).transpose(1, 2).reshape(n_win, -1, self.heads * d))
            w = b + o
            b = w + blk.ffn_fc2(F.silu(blk.ffn_fc1(blk.norm_ffn(w))))
        return self.out_linear(self.out_norm(b)).reshape(n_win * (win // rate), -1)


class Composition(nn.Module):
    def __init__(self, encoder=None, projector=None, text=None, layer_indices=None, window=None, rate=None):
        super().__init__()
        encoder, projector, text = encoder or ENCODER, projector or PROJECTOR, text or TEXT
        self.layer_indices = layer_indices or LAYER_INDICES
        self.encoder = GraniteSpeechCTCEncoder(GraniteSpeechEncoderConfig(**encoder))
        self.bpe_head = nn.Linear(encoder["hidden_dim"], text["vocab_size"] + 1)
        self.projector = Projector(projector, len(self.layer_indices), text["hidden_size"], window, rate)
        self.language_model = GraniteForCausalLM(GraniteConfig(**text))


def read_wav(path):
    with wave.open(path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
    return data.astype(np.float32) / 32768.0


def features(audio, mels=MELS):
    mel = torchaudio.transforms.MelSpectrogram(sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                                               n_mels=mels)
    spec = mel(torch.from_numpy(audio))[:, :-1]  # [M, F - 1]
    logmel = spec.clamp(min=1e-10).log10()
    logmel = (torch.maximum(logmel, logmel.max() - 8.0) + 4.0) / 4.0
    frames = logmel.shape[1] - logmel.shape[1] % 2
    return logmel[:, :frames].T.reshape(frames // 2, 2 * mels), mel.mel_scale.fb


def encode(m, x):
    """The encoder's forward, block by block, capturing the projector's layers."""
    enc = m.encoder
    h = enc.input_linear(x[None])
    captured, mid_logits = {}, None
    wanted = [i if i > 0 else (len(enc.layers) + i + 1 if i < 0 else 1) for i in m.layer_indices]
    for idx, layer in enumerate(enc.layers, start=1):
        h = layer(h, attention_dists=enc.attention_dists)
        if idx == len(enc.layers) // 2:
            mid_logits = enc.out(h)
            h = h + enc.out_mid(torch.softmax(mid_logits, -1))
        if idx in wanted:
            captured[idx] = h.clone()
    cat = torch.cat([captured[i] for i in wanted], -1)[0]
    return cat, mid_logits[0], m.bpe_head(h)[0]


def hypothesis(importance, logits, window, blank):
    ids, prev = [], -1
    for start in range(0, len(logits), window):
        imp = importance[start:start + window]
        total = np.float32(imp.sum())
        if total > 1e-9:
            scores = ((imp / total)[:, None] * logits[start:start + window]).sum(0)
            k = int(np.argmax(scores))
            if k != blank and k != prev:
                ids.append(k - 1 if blank == 0 else k)
            prev = k
        else:
            prev = blank
    return ids


def slots(ids, eos=EOS):
    out = [eos] * max(2 * len(ids) + 1, 8)
    for k, i in enumerate(ids):
        out[2 * k + 1] = i
    return out


def collapse(logits, eos=EOS):
    ids, prev = [], -1
    for row in logits:
        c = int(np.argmax(row))
        if c == eos:
            prev = eos
        elif c != prev:
            ids.append(c)
            prev = c
    return ids


def transcribe(m, x, pool, rate, embedding_multiplier, eos=EOS):
    """The whole composition on stacked features: everything the goldens hold."""
    cat, mid, bpe = encode(m, x)
    blank = torch.softmax(mid, -1)[:, 0]
    hyp = hypothesis((1.0 - blank).numpy(), bpe.numpy(), pool, 0)
    proj = m.projector(cat)
    n_audio = min(proj.shape[0], x.shape[0] // rate)
    slot_ids = slots(hyp, eos)
    logits = None
    if hyp:
        lm = m.language_model
        embeds = torch.cat([proj[:n_audio] / embedding_multiplier, lm.model.embed_tokens(torch.tensor(slot_ids))], 0)
        n = embeds.shape[0]
        logits = lm(inputs_embeds=embeds[None], attention_mask=torch.zeros(1, 1, n, n)).logits[0, n_audio:]
    ids = collapse(logits.numpy(), eos) if logits is not None else []
    return dict(cat=cat, mid=mid, bpe=bpe, blank=blank, hyp=hyp, proj=proj, n_audio=n_audio, slots=slot_ids,
                logits=logits, ids=ids)


def main():
    os.makedirs(OUT, exist_ok=True)
    torch.manual_seed(8)
    m = Composition().eval()
    with torch.no_grad():
        for name, p in m.named_parameters():
            if not name.startswith("language_model.") and "norm" not in name:
                p.normal_(0.0, 0.2)
        for layer in m.encoder.layers:
            bn = layer.conv.batch_norm
            bn.running_mean.normal_(0.0, 0.2)
            bn.running_var.uniform_(0.5, 1.5)
            bn.weight.uniform_(0.8, 1.2)
        m.bpe_head.weight.normal_(0.0, 1.0)
    pieces = ["<pad>", "<s>", "</s>"] + [("\u2581" if i % 3 == 0 else "") + f"w{i}" for i in range(3, VOCAB)]
    config = dict(encoder_config=ENCODER, projector_config=PROJECTOR, text_config=TEXT, layer_indices=LAYER_INDICES,
                  window_size=WINDOW, downsample_rate=RATE, bpe_pool_window=POOL, bpe_blank_id=0)
    granite_speech_nar.convert(m.state_dict(), config, os.path.join(OUT, "small.gguf"), pieces, BOS, EOS,
                               variant="granite-nar-small-random")

    audio = read_wav(AUDIO)
    x, _ = features(audio)
    with torch.no_grad():
        r = transcribe(m, x, POOL, RATE, TEXT["embedding_multiplier"])
        cat, mid, bpe, blank, hyp, proj = r["cat"], r["mid"], r["bpe"], r["blank"], r["hyp"], r["proj"]
        t, n_audio, slot_ids, logits, ids = x.shape[0], r["n_audio"], r["slots"], r["logits"], r["ids"]
        probe = torch.randn(40, PROJECTOR["encoder_dim"] * len(LAYER_INDICES))
        probe_out = m.projector(probe)

    g = GoldenWriter(os.path.join(OUT, "reference.gguf"), "granite_nar")
    g.tensor("features", x)
    g.tensor("enc.cat_out", cat)
    g.tensor("enc.ctc_logits", mid)
    g.tensor("enc.ctc_bpe_logits", bpe)
    g.tensor("enc.mid_blank_probs", blank)
    g.tensor("proj.out", proj)
    g.i32("n_audio", n_audio)
    g.tensor("hypothesis", torch.tensor(hyp if hyp else [-1], dtype=torch.int32))
    g.tensor("slots", torch.tensor(slot_ids, dtype=torch.int32))
    g.tensor("dec.text_logits", logits)
    top2 = torch.topk(logits, 2, dim=-1).values
    g.tensor("dec.margin", top2[:, 0] - top2[:, 1])
    g.tensor("ids", torch.tensor(ids if ids else [-1], dtype=torch.int32))
    g.tensor("audio", torch.from_numpy(audio))
    g.tensor("proj.in.40", probe)
    g.tensor("proj.out.40", probe_out)
    g.close()
    print(f"T={t} n_audio={n_audio} hypothesis={hyp} slots={len(slot_ids)} ids={ids}")


if __name__ == "__main__":
    main()
