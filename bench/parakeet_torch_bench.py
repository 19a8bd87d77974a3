"""The same Parakeet TDT weights in PyTorch, for comparison with parakeet_bench.

    python parakeet_torch_bench.py <model.gguf> <audio.wav> <threads>

Reads our GGUF file (F16 or Q8_0 tensors dequantized to float32), runs log-mel features, the FastConformer
encoder (relative-position attention with the usual shift) and greedy TDT decoding with torch.nn.LSTM, once
to warm up on the first second and once measured. Prints one line like parakeet_bench's.
"""

import math
import resource
import struct
import sys
import time
import wave

import numpy as np
import torch
import torch.nn.functional as F
import torchaudio


GGUF_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}


def load(path):
    """A small GGUF reader (keys, F32, F16 and Q8_0 tensors) so the comparison needs no extra package."""
    data = np.memmap(path, dtype=np.uint8, mode="r")
    pos = 0

    def take(fmt):
        nonlocal pos
        size = struct.calcsize(fmt)
        value = struct.unpack_from(fmt, data, pos)[0]
        pos += size
        return value

    def string():
        nonlocal pos
        n = take("<Q")
        value = bytes(data[pos:pos + n]).decode()
        pos += n
        return value

    def value(kind):
        if kind == 8:
            return string()
        if kind == 9:
            sub, n = take("<I"), take("<Q")
            return [value(sub) for _ in range(n)]
        return take(GGUF_SCALARS[kind])

    assert bytes(data[:4]) == b"GGUF"
    pos = 4
    take("<I")
    n_tensors, n_kv = take("<Q"), take("<Q")
    kv = {}
    for _ in range(n_kv):
        key = string()
        kv[key] = value(take("<I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        dims = [take("<Q") for _ in range(take("<I"))]
        kind, offset = take("<I"), take("<Q")
        infos.append((name, dims, kind, offset))
    align = int(kv.get("general.alignment", 32))
    base = (pos + align - 1) // align * align
    tensors = {}
    for name, dims, kind, offset in infos:
        n = int(np.prod(dims))
        start = base + offset
        if kind == 0:
            values = np.frombuffer(data, dtype=np.float32, count=n, offset=start)
        elif kind == 1:
            values = np.frombuffer(data, dtype=np.float16, count=n, offset=start).astype(np.float32)
        elif kind == 8:
            blocks = np.frombuffer(data, dtype=np.uint8, count=n // 32 * 34, offset=start).reshape(-1, 34)
            scale = blocks[:, :2].copy().view(np.float16).astype(np.float32)
            values = (blocks[:, 2:].copy().view(np.int8).astype(np.float32) * scale).reshape(-1)
        else:
            raise ValueError(f"{name}: tensor type {kind} not handled")
        tensors[name] = torch.from_numpy(np.array(values, dtype=np.float32).reshape(tuple(reversed(dims))))
    return kv, tensors


def features(samples, n_mels):
    x = torch.from_numpy(samples)
    x = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    window = torch.hann_window(400, periodic=False)
    spec = torch.stft(x, 512, hop_length=160, win_length=400, window=window, center=True, pad_mode="constant",
                      return_complex=True).abs() ** 2
    fb = torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, n_mels, 16000, norm="slaney", mel_scale="slaney")
    mel = torch.log(fb.T @ spec + 2 ** -24)
    mel = (mel - mel.mean(1, keepdim=True)) / (mel.std(1, keepdim=True) + 1e-5)
    return mel.T  # [frames, mels]


def rel_positions(t, d):
    pos = torch.arange(t - 1, -t, -1, dtype=torch.float32)[:, None]
    freq = torch.exp(-math.log(10000.0) * torch.arange(0, d, 2, dtype=torch.float32) / d)
    pe = torch.zeros(2 * t - 1, d)
    pe[:, 0::2] = torch.sin(pos * freq)
    pe[:, 1::2] = torch.cos(pos * freq)
    return pe


def encoder(w, mel, kv):
    p = "stt.parakeet.encoder."
    d, h, n_layers = int(kv[p + "d_model"]), int(kv[p + "n_heads"]), int(kv[p + "n_layers"])
    ch = int(kv[p + "subsampling_channels"])
    x = mel[None, None]
    x = F.relu(F.conv2d(x, w["enc.pre_encode.conv.0.weight"], w["enc.pre_encode.conv.0.bias"], stride=2, padding=1))
    x = F.conv2d(x, w["enc.pre_encode.conv.2.weight"], w["enc.pre_encode.conv.2.bias"], stride=2, padding=1, groups=ch)
    x = F.relu(F.conv2d(x, w["enc.pre_encode.conv.3.weight"], w["enc.pre_encode.conv.3.bias"]))
    x = F.conv2d(x, w["enc.pre_encode.conv.5.weight"], w["enc.pre_encode.conv.5.bias"], stride=2, padding=1, groups=ch)
    x = F.relu(F.conv2d(x, w["enc.pre_encode.conv.6.weight"], w["enc.pre_encode.conv.6.bias"]))
    _, c, t, f = x.shape
    x = F.linear(x.transpose(1, 2).reshape(t, c * f), w["enc.pre_encode.out.weight"], w["enc.pre_encode.out.bias"])
    pe = rel_positions(t, d)
    dk = d // h
    for i in range(n_layers):
        b = f"enc.blocks.{i}."
        ln = lambda y, n: F.layer_norm(y, (d,), w[b + n + ".weight"], w[b + n + ".bias"])
        ff = lambda y, n: F.linear(F.silu(F.linear(y, w[b + n + ".linear1.weight"])), w[b + n + ".linear2.weight"])
        x = x + 0.5 * ff(ln(x, "norm_ff1"), "ff1")
        y = ln(x, "norm_attn")
        q = F.linear(y, w[b + "attn.linear_q.weight"]).view(t, h, dk)
        k = F.linear(y, w[b + "attn.linear_k.weight"]).view(t, h, dk).transpose(0, 1)
        v = F.linear(y, w[b + "attn.linear_v.weight"]).view(t, h, dk).transpose(0, 1)
        pp = F.linear(pe, w[b + "attn.linear_pos.weight"]).view(2 * t - 1, h, dk).transpose(0, 1)
        qu = (q + w[b + "attn.pos_bias_u"]).transpose(0, 1)
        qv = (q + w[b + "attn.pos_bias_v"]).transpose(0, 1)
        ac = qu @ k.transpose(1, 2)
        bd = qv @ pp.transpose(1, 2)  # [h, t, 2t-1]; row i column (t-1) - (i - j) holds distance i - j
        idx = (t - 1) - torch.arange(t)[:, None] + torch.arange(t)[None, :]
        bd = torch.gather(bd, 2, idx[None].expand(h, t, t))
        att = torch.softmax((ac + bd) / math.sqrt(dk), dim=-1) @ v
        x = x + F.linear(att.transpose(0, 1).reshape(t, d), w[b + "attn.linear_out.weight"])
        y = ln(x, "norm_conv").T[None]
        y = F.glu(F.conv1d(y, w[b + "conv.pointwise1.weight"]), dim=1)
        kk = w[b + "conv.depthwise.weight"].shape[-1]
        y = F.conv1d(y, w[b + "conv.depthwise.weight"], padding=(kk - 1) // 2, groups=d)
        scale = w[b + "conv.bn.weight"] / torch.sqrt(w[b + "conv.bn.running_var"] + 1e-5)
        y = y * scale[None, :, None] + (w[b + "conv.bn.bias"] - w[b + "conv.bn.running_mean"] * scale)[None, :, None]
        y = F.conv1d(F.silu(y), w[b + "conv.pointwise2.weight"])
        x = x + y[0].T
        x = x + 0.5 * ff(ln(x, "norm_ff2"), "ff2")
        x = ln(x, "norm_out")
    return x


def decode_tdt(w, kv, enc):
    p = "stt.parakeet."
    hidden, layers = int(kv[p + "predictor.hidden"]), int(kv[p + "predictor.n_layers"])
    vocab = int(kv[p + "predictor.vocab"])
    durations = [int(x) for x in kv[p + "tdt.durations"]]
    lstm = torch.nn.LSTM(hidden, hidden, num_layers=layers)
    for l in range(layers):
        getattr(lstm, f"weight_ih_l{l}").data = w[f"pred.lstm.{l}.Wx"]
        getattr(lstm, f"weight_hh_l{l}").data = w[f"pred.lstm.{l}.Wh"]
        getattr(lstm, f"bias_ih_l{l}").data = w[f"pred.lstm.{l}.bias"]
        getattr(lstm, f"bias_hh_l{l}").data = torch.zeros(4 * hidden)
    proj = F.linear(enc, w["joint.enc.weight"], w["joint.enc.bias"])
    state = (torch.zeros(layers, 1, hidden), torch.zeros(layers, 1, hidden))
    last, t, sym, tokens = -1, 0, 0, []
    x = torch.zeros(1, 1, hidden)
    g, nxt = lstm(x, state)
    while t < len(enc):
        z = torch.relu(proj[t] + F.linear(g[0, 0], w["joint.pred.weight"], w["joint.pred.bias"]))
        logits = F.linear(z, w["joint.out.weight"], w["joint.out.bias"])
        k = int(torch.argmax(logits[:vocab]))
        dur = durations[int(torch.argmax(logits[vocab:]))]
        if k != vocab - 1:
            tokens.append(k)
            state, last = nxt, k
            g, nxt = lstm(w["pred.embed.weight"][k].view(1, 1, hidden), state)
        if dur > 0:
            t, sym = t + dur, 0
        elif k == vocab - 1 or sym + 1 >= 10:
            t, sym = t + 1, 0
        else:
            sym += 1
    return tokens


def read_wav(path):
    with wave.open(path) as f:
        return np.frombuffer(f.readframes(f.getnframes()), dtype=np.int16).astype(np.float32) / 32768.0


def transcribe(w, kv, samples):
    mel = features(samples, int(kv["stt.frontend.num_mels"]))
    enc = encoder(w, mel, kv)
    return decode_tdt(w, kv, enc)


def main():
    model, wav, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    torch.set_num_threads(threads)
    t0 = time.perf_counter()
    kv, w = load(model)
    load_s = time.perf_counter() - t0
    samples = read_wav(wav)
    with torch.inference_mode():
        transcribe(w, kv, samples[:16000])
        t0 = time.perf_counter()
        tokens = transcribe(w, kv, samples)
        wall = time.perf_counter() - t0
    audio_s = len(samples) / 16000
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"torch threads={threads} audio={audio_s:.1f}s load={load_s:.2f}s wall={wall:.3f}s rtf={wall / audio_s:.4f} "
          f"tokens={len(tokens)} peak_rss={peak:.0f}MiB")


if __name__ == "__main__":
    main()
