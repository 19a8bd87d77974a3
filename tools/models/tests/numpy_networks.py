"""The Silero and Moonshine networks in numpy, run on the converted GGUF tensors exactly as the library's
graphs use them (names, layouts, gate order, rotary pairs), so that a mismatch shows against onnxruntime."""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def _sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def _erf(x):
    # Abramowitz and Stegun 7.1.26: absolute error below 1.5e-7.
    t = 1.0 / (1.0 + 0.3275911 * np.abs(x))
    y = 1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) \
        * np.exp(-x * x)
    return np.sign(x) * y


def _gelu(x):
    return 0.5 * x * (1.0 + _erf(x / np.sqrt(2.0)))


def _conv1d(x, weight, stride, pad):
    """x [C_in, T], weight [C_out, C_in, K] -> [C_out, T_out]."""
    if pad:
        x = np.pad(x, ((0, 0), (pad, pad)))
    windows = sliding_window_view(x, weight.shape[2], axis=1)[:, ::stride, :]  # [C_in, T_out, K]
    columns = windows.transpose(1, 0, 2).reshape(windows.shape[1], -1)  # [T_out, C_in * K]
    return weight.reshape(weight.shape[0], -1) @ columns.T


def silero_probabilities(model, samples):
    m = model.metadata
    n_fft, hop = m["stt.frontend.n_fft"], m["stt.frontend.hop_length"]
    frame, context, pad = m["stt.vad.frame_samples"], m["stt.silero_vad.context_samples"], m["stt.silero_vad.reflect_pad"]
    strides, hidden = m["stt.silero_vad.encoder_strides"], m["stt.silero_vad.lstm_hidden"]
    n_freq = n_fft // 2 + 1
    basis = model.tensor("frontend.stft_basis").astype(np.float64)
    stages = [(model.tensor("enc.%d.conv.weight" % i).astype(np.float64),
               model.tensor("enc.%d.conv.bias" % i).astype(np.float64)) for i in range(4)]
    w_ih, w_hh = model.tensor("lstm.weight_ih"), model.tensor("lstm.weight_hh")
    bias = model.tensor("lstm.bias_ih") + model.tensor("lstm.bias_hh")
    head_w, head_b = model.tensor("head.weight"), model.tensor("head.bias")[0]

    h, c, ctx = np.zeros(hidden), np.zeros(hidden), np.zeros(context)
    probabilities = []
    for start in range(0, len(samples) - frame + 1, frame):
        window = np.concatenate([ctx, samples[start:start + frame]])
        padded = np.concatenate([window, window[-2:-2 - pad:-1]])
        steps = (len(padded) - n_fft) // hop + 1
        frames = np.stack([padded[t * hop:t * hop + n_fft] for t in range(steps)])
        spectrum = frames @ basis.T
        x = np.sqrt(spectrum[:, :n_freq] ** 2 + spectrum[:, n_freq:] ** 2).T  # [n_freq, T0]
        for (weight, b), stride in zip(stages, strides):
            x = np.maximum(_conv1d(x, weight, stride, 1) + b[:, None], 0.0)
        z = w_ih @ x[:, 0] + w_hh @ h + bias
        i, f = _sigmoid(z[:hidden]), _sigmoid(z[hidden:2 * hidden])
        g, o = np.tanh(z[2 * hidden:3 * hidden]), _sigmoid(z[3 * hidden:])
        c = f * c + i * g
        h = o * np.tanh(c)
        probabilities.append(float(_sigmoid(head_b + head_w @ np.maximum(h, 0.0))))
        ctx = window[-context:]
    return probabilities


def _norm(x, weight):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * weight


def _rope(x, rotary, theta):
    """Adjacent pairs of the first `rotary` dimensions of x [n, H, hd], positions 0..n-1."""
    pos = np.arange(x.shape[0])[:, None]
    angle = pos * theta ** (-np.arange(0, rotary, 2) / rotary)  # [n, rotary / 2]
    cos, sin = np.cos(angle)[:, None, :], np.sin(angle)[:, None, :]
    out = x.copy()
    even, odd = x[..., 0:rotary:2], x[..., 1:rotary:2]
    out[..., 0:rotary:2] = even * cos - odd * sin
    out[..., 1:rotary:2] = even * sin + odd * cos
    return out


class Moonshine:
    def __init__(self, model):
        m = model.metadata
        self._model, self._weights = model, {}
        self.d = m["stt.moonshine.encoder.d_model"]
        self.heads = m["stt.moonshine.encoder.n_heads"]
        self.hd = self.d // self.heads
        self.rotary = int(self.hd * np.float32(m["stt.moonshine.partial_rotary_factor"])) & ~1
        self.theta = m["stt.moonshine.rope_theta"]
        self.n_enc, self.n_dec = m["stt.moonshine.encoder.n_layers"], m["stt.moonshine.decoder.n_layers"]
        self.kernels, self.strides = m["stt.moonshine.conv_stem.kernel_sizes"], m["stt.moonshine.conv_stem.strides"]
        self.eos = m["stt.moonshine.eos_token_id"]
        self.start = m["stt.moonshine.decoder_start_token_id"]
        self.cap = m["stt.moonshine.decoder.max_position_embeddings"]

    def t(self, name):
        """A weight in float64, so that every product of the network is computed in float64."""
        if name not in self._weights:
            self._weights[name] = self._model.tensor(name).astype(np.float64)
        return self._weights[name]

    def _attend(self, q, k, v, causal):
        scores = np.einsum("qhd,khd->hqk", q, k, optimize=True) / np.sqrt(self.hd)
        if causal:
            scores = scores + np.triu(np.full(scores.shape[1:], -np.inf), 1)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        return np.einsum("hqk,khd->qhd", scores, v, optimize=True).reshape(q.shape[0], self.d)

    def _heads(self, x):
        return x.reshape(x.shape[0], self.heads, self.hd)

    def encode(self, samples):
        t = self.t
        x = np.tanh(_conv1d(samples[None, :], t("enc.conv.0.weight"), self.strides[0], 0))
        x = (x - x.mean()) / np.sqrt(x.var() + 1e-5)  # one group: the whole tensor
        x = x * t("enc.conv.norm.weight")[:, None] + t("enc.conv.norm.bias")[:, None]
        x = _gelu(_conv1d(x, t("enc.conv.1.weight"), self.strides[1], 0) + t("enc.conv.1.bias")[:, None])
        x = _gelu(_conv1d(x, t("enc.conv.2.weight"), self.strides[2], 0) + t("enc.conv.2.bias")[:, None]).T
        for i in range(self.n_enc):
            p = "enc.blocks.%d." % i
            z = _norm(x, t(p + "norm_attn.weight"))
            q, k, v = (self._heads(z @ t(p + "attn.%s.weight" % r).T) for r in "qkv")
            q, k = _rope(q, self.rotary, self.theta), _rope(k, self.rotary, self.theta)
            x = x + self._attend(q, k, v, False) @ t(p + "attn.out.weight").T
            z = _norm(x, t(p + "norm_ffn.weight"))
            h = _gelu(z @ t(p + "ffn.fc1.weight").T + t(p + "ffn.fc1.bias"))
            x = x + h @ t(p + "ffn.fc2.weight").T + t(p + "ffn.fc2.bias")
        return _norm(x, t("enc.final_norm.weight"))

    def logits(self, tokens, memory):
        """The logits of the token after `tokens`, given the encoder's `memory`."""
        t = self.t
        embedding = t("dec.token_embd.weight")
        x = embedding[tokens]
        for i in range(self.n_dec):
            p = "dec.blocks.%d." % i
            z = _norm(x, t(p + "norm_self.weight"))
            q, k, v = (self._heads(z @ t(p + "self_attn.%s.weight" % r).T) for r in "qkv")
            q, k = _rope(q, self.rotary, self.theta), _rope(k, self.rotary, self.theta)
            x = x + self._attend(q, k, v, True) @ t(p + "self_attn.out.weight").T
            z = _norm(x, t(p + "norm_cross.weight"))
            q = self._heads(z @ t(p + "cross_attn.q.weight").T)
            k, v = (self._heads(memory @ t(p + "cross_attn.%s.weight" % r).T) for r in "kv")
            x = x + self._attend(q, k, v, False) @ t(p + "cross_attn.out.weight").T
            z = _norm(x, t(p + "norm_ffn.weight"))
            h = z @ t(p + "ffn.fc1.weight").T + t(p + "ffn.fc1.bias")
            value, gate = np.split(h, 2, axis=-1)
            x = x + (gate * _sigmoid(gate) * value) @ t(p + "ffn.fc2.weight").T + t(p + "ffn.fc2.bias")
        head = _norm(x[-1], t("dec.final_norm.weight"))
        return embedding @ head

    def _next_token(self, tokens, memory):
        return int(np.argmax(self.logits(tokens, memory)))

    def transcribe(self, samples):
        memory = self.encode(samples)
        tokens = [self.start]
        while len(tokens) <= self.cap:
            token = self._next_token(np.array(tokens), memory)
            if token == self.eos:
                break
            tokens.append(token)
        return tokens[1:]
