"""A speechbrain ECAPA-TDNN language identifier (embedding model and Xvector classifier) to our GGUF.

    python tools/convert/ecapa_tdnn.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR holds a speechbrain language-identification checkpoint: embedding_model.ckpt (`ECAPA_TDNN`),
classifier.ckpt (`speechbrain.lobes.models.Xvector.Classifier` with one hidden block) and
label_encoder.txt (lines `'en: English' => 20`). The geometry is read from the weights' shapes; the
dilations, attention and kernel layout default to those of the VoxLingua107 recipe. `convert()` takes the
two state dicts, the geometry and the labels, for tests.

Every batch norm is folded into a per-channel scale and shift (`.bn.scale`, `.bn.shift`); the pooling's
`asp_bn` into `fc`, the classifier's two norms into `cls.l1` and `cls.out`. The feature-aggregation and
pooling weights are split in three along their inputs, and the filterbank is speechbrain's own.
"""

import argparse
import ast
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402

# The VoxLingua107 recipe's settings; the sizes themselves come from the weights.
DEFAULTS = dict(n_fft=400, hop_length=160, win_length=400, sample_rate=16000, log_clamp_min=1e-10, top_db=80.0,
                kernel_sizes=[5, 3, 3, 3, 1], dilations=[1, 2, 3, 4, 1], res2net_scale=8, asp_eps=1e-12,
                leaky_slope=0.01, bn_eps=1e-5)


def _np(t):
    return t.detach().cpu().double().numpy() if hasattr(t, "detach") else np.asarray(t, dtype=np.float64)


def fold(state, prefix, eps):
    """The eval-mode batch norm at `prefix` as (scale, shift)."""
    gamma, beta = _np(state[prefix + ".weight"]), _np(state[prefix + ".bias"])
    mean, var = _np(state[prefix + ".running_mean"]), _np(state[prefix + ".running_var"])
    scale = gamma / np.sqrt(var + eps)
    return scale, beta - mean * scale


def speechbrain_filterbank(n_mels, n_fft=400, sample_rate=16000, f_min=0.0, f_max=None):
    """The triangular filters speechbrain's Fbank applies, as [n_mels, n_fft/2+1].

    speechbrain's own formulas (mel = 2595 log10(1 + f / 700), filters at evenly spaced mels, each a
    triangle over its neighbours' centres), computed in float64 with the C library's log10 and pow one
    value at a time, so that the application's converter reproduces them bit for bit; speechbrain works in
    float32 and lies within 2e-5 of these."""
    f_max = f_max if f_max is not None else sample_rate // 2
    n_stft = n_fft // 2 + 1

    def to_mel(hz):
        return 2595.0 * math.log10(1.0 + hz / 700.0)

    m_lo, m_hi = to_mel(float(f_min)), to_mel(float(f_max))
    hz = [700.0 * (math.pow(10.0, (m_lo + (m_hi - m_lo) * i / (n_mels + 1)) / 2595.0) - 1.0)
          for i in range(n_mels + 2)]
    matrix = np.zeros((n_mels, n_stft), dtype=np.float64)
    for m in range(n_mels):
        central, band = hz[m + 1], hz[m + 1] - hz[m]
        for k in range(n_stft):
            slope = (float(sample_rate // 2) * k / (n_stft - 1) - central) / band
            matrix[m, k] = max(0.0, min(slope + 1.0, 1.0 - slope))
    return matrix


def geometry_of(embedding, classifier, **overrides):
    g = dict(DEFAULTS)
    w0 = embedding["blocks.0.conv.conv.weight"]
    g["channels"] = [int(embedding[f"blocks.{i}.conv.conv.weight" if i == 0 else f"blocks.{i}.tdnn1.conv.conv.weight"]
                         .shape[0]) for i in range(4)] + [int(embedding["mfa.conv.conv.weight"].shape[0])]
    g["n_mels"] = int(w0.shape[1])
    g["kernel_sizes"] = [int(w0.shape[2])] + [int(embedding[f"blocks.{i}.res2net_block.blocks.0.conv.conv.weight"]
                                                  .shape[2]) for i in (1, 2, 3)] + [1]
    g["se_channels"] = int(embedding["blocks.1.se_block.conv1.conv.weight"].shape[0])
    g["attention_channels"] = int(embedding["asp.tdnn.conv.conv.weight"].shape[0])
    g["embedding_dim"] = int(embedding["fc.conv.weight"].shape[0])
    g["classifier_hidden"] = int(classifier["DNN.block_0.linear.w.weight"].shape[0])
    g.update(overrides)
    return g


def convert(embedding, classifier, geometry, codes, names, out_path, weight_type="f32", aliases=(),
            filterbank=None, variant=None):
    """Writes the model. `embedding` and `classifier` are speechbrain state dicts; `filterbank` is
    [n_mels, n_fft/2+1] (speechbrain's when omitted)."""
    g = geometry
    eps = g["bn_eps"]
    C = g["channels"][0]
    L = len(codes)
    if len(names) != L:
        raise ValueError(f"{L} codes but {len(names)} names")
    if classifier["out.w.weight"].shape[0] != L:
        raise ValueError(f"the classifier has {classifier['out.w.weight'].shape[0]} outputs for {L} labels")
    if filterbank is None:
        filterbank = speechbrain_filterbank(g["n_mels"], g["n_fft"], g["sample_rate"])
    w = ModelWriter(out_path, "ecapa_tdnn", weight_type)
    if variant:
        w.string("stt.variant", variant)
    w.u32("stt.frontend.sample_rate", g["sample_rate"])
    w.u32("stt.frontend.n_fft", g["n_fft"])
    w.u32("stt.frontend.hop_length", g["hop_length"])
    w.u32("stt.frontend.win_length", g["win_length"])
    w.u32("stt.frontend.num_mels", g["n_mels"])
    w.string("stt.frontend.window", "hamming_periodic")
    w.string("stt.frontend.pad_mode", "constant")
    w.f32("stt.frontend.log_clamp_min", g["log_clamp_min"])
    w.f32("stt.frontend.top_db", g["top_db"])
    w.string("stt.frontend.normalize", "sentence_mean")
    w.i32_array("stt.ecapa_tdnn.channels", g["channels"])
    w.i32_array("stt.ecapa_tdnn.kernel_sizes", g["kernel_sizes"])
    w.i32_array("stt.ecapa_tdnn.dilations", g["dilations"])
    w.u32("stt.ecapa_tdnn.res2net_scale", g["res2net_scale"])
    w.u32("stt.ecapa_tdnn.se_channels", g["se_channels"])
    w.u32("stt.ecapa_tdnn.attention_channels", g["attention_channels"])
    w.f32("stt.ecapa_tdnn.asp_eps", g["asp_eps"])
    w.u32("stt.ecapa_tdnn.embedding_dim", g["embedding_dim"])
    w.u32("stt.ecapa_tdnn.classifier_hidden", g["classifier_hidden"])
    w.f32("stt.ecapa_tdnn.classifier_leaky_slope", g["leaky_slope"])
    w.string_array("stt.langid.labels.codes", codes)
    w.string_array("stt.langid.labels.names", names)
    if aliases:
        w.string_array("stt.langid.labels.aliases", list(aliases))

    e = {k: _np(v) for k, v in embedding.items() if not k.endswith("num_batches_tracked")}
    c = {k: _np(v) for k, v in classifier.items() if not k.endswith("num_batches_tracked")}

    def unit(name, src, kind="matrix", norm=None):
        """A speechbrain TDNNBlock (conv, ReLU, BN): weight [out, in, k] to ggml {in, out, k} or {in, out}."""
        weight = e[src + ".conv.conv.weight"]
        if kind == "conv":
            w.tensor(name + ".weight", np.transpose(weight, (2, 0, 1)), "conv")
        else:
            w.tensor(name + ".weight", weight[:, :, 0], "matrix")
        w.tensor(name + ".bias", e[src + ".conv.conv.bias"])
        scale, shift = fold(e, src + ".norm.norm", eps)
        norm = norm or name
        w.tensor(norm + ".bn.scale", scale)
        w.tensor(norm + ".bn.shift", shift)

    w.tensor("frontend.mel_filterbank", np.asarray(filterbank, dtype=np.float64), "vector")
    unit("blk.0.conv", "blocks.0", "conv", norm="blk.0")
    for n in (1, 2, 3):
        b = f"blocks.{n}"
        unit(f"blk.{n}.tdnn1", b + ".tdnn1")
        for j in range(g["res2net_scale"] - 1):
            unit(f"blk.{n}.res2.{j}.conv", f"{b}.res2net_block.blocks.{j}", "conv", norm=f"blk.{n}.res2.{j}")
        unit(f"blk.{n}.tdnn2", b + ".tdnn2")
        for k in ("1", "2"):
            w.tensor(f"blk.{n}.se.c{k}.weight", e[f"{b}.se_block.conv{k}.conv.weight"][:, :, 0])
            w.tensor(f"blk.{n}.se.c{k}.bias", e[f"{b}.se_block.conv{k}.conv.bias"])
        if f"{b}.shortcut.conv.weight" in e:
            raise ValueError("blocks with a shortcut convolution (channels changing between blocks) are not supported")

    mfa = e["mfa.conv.conv.weight"][:, :, 0]  # [3C, 3C]: inputs are blocks 1, 2, 3 in order
    for k in range(3):
        w.tensor(f"mfa.w{k + 1}.weight", mfa[:, k * C:(k + 1) * C])
    w.tensor("mfa.bias", e["mfa.conv.conv.bias"])
    scale, shift = fold(e, "mfa.norm.norm", eps)
    w.tensor("mfa.bn.scale", scale)
    w.tensor("mfa.bn.shift", shift)

    asp = e["asp.tdnn.conv.conv.weight"][:, :, 0]  # [A, 9C]: frames, their mean, their deviation
    for k, part in enumerate(("x", "mean", "std")):
        w.tensor(f"asp.tdnn.{part}.weight", asp[:, k * 3 * C:(k + 1) * 3 * C])
    w.tensor("asp.tdnn.bias", e["asp.tdnn.conv.conv.bias"])
    scale, shift = fold(e, "asp.tdnn.norm.norm", eps)
    w.tensor("asp.tdnn.bn.scale", scale)
    w.tensor("asp.tdnn.bn.shift", shift)
    w.tensor("asp.attn.weight", e["asp.conv.conv.weight"][:, :, 0])
    w.tensor("asp.attn.bias", e["asp.conv.conv.bias"])

    # fc(asp_bn(p)) = (W diag(s)) p + (W t + b)
    scale, shift = fold(e, "asp_bn.norm", eps)
    fc = e["fc.conv.weight"][:, :, 0]
    w.tensor("fc.weight", fc * scale[None, :])
    w.tensor("fc.bias", e["fc.conv.bias"] + fc @ shift)

    # LeakyReLU, BN, Linear, LeakyReLU, BN, Linear: each norm folds into the linear layer after it.
    scale, shift = fold(c, "norm.norm", eps)
    l1 = c["DNN.block_0.linear.w.weight"]
    w.tensor("cls.l1.weight", l1 * scale[None, :])
    w.tensor("cls.l1.bias", c["DNN.block_0.linear.w.bias"] + l1 @ shift)
    scale, shift = fold(c, "DNN.block_0.norm.norm", eps)
    out = c["out.w.weight"]
    w.tensor("cls.out.weight", out * scale[None, :])
    w.tensor("cls.out.bias", c["out.w.bias"] + out @ shift)
    if any(k.startswith("DNN.block_1") for k in c):
        raise ValueError("classifiers with more than one hidden block are not supported")
    w.close()


def read_label_encoder(path):
    """speechbrain's label_encoder.txt: `'en: English' => 20` lines, index order, up to the extras."""
    entries = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("="):
                break  # speechbrain's extras ('starting_index' => 0) follow the separator
            if "=>" not in line:
                continue
            label, index = line.rsplit("=>", 1)
            label = ast.literal_eval(label.strip())
            code, _, name = label.partition(":")
            entries[int(index)] = (code.strip(), name.strip() or code.strip())
    order = sorted(entries)
    if order != list(range(len(order))):
        raise ValueError(f"{path}: label indices are not 0..{len(order) - 1}")
    return [entries[i][0] for i in order], [entries[i][1] for i in order]


def main():
    import torch

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    ap.add_argument("--alias", action="append", default=[], help="alias=code, may repeat")
    ap.add_argument("--variant", default=None)
    a = ap.parse_args()
    embedding = torch.load(os.path.join(a.model_dir, "embedding_model.ckpt"), map_location="cpu")
    classifier = torch.load(os.path.join(a.model_dir, "classifier.ckpt"), map_location="cpu")
    codes, names = read_label_encoder(os.path.join(a.model_dir, "label_encoder.txt"))
    convert(embedding, classifier, geometry_of(embedding, classifier), codes, names, a.out, a.type,
            aliases=a.alias, variant=a.variant)


if __name__ == "__main__":
    main()
