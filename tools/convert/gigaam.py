"""Converts a GigaAM checkpoint (the `gigaam` package's GigaAMASR state dict) into our GGUF model file.

    python tools/convert/gigaam.py CHECKPOINT.ckpt OUT.gguf [--type f32|f16|q8_0] [--variant NAME]

The checkpoint holds "cfg" and "state_dict" as the package saves them. The model file takes the
one-dimensional subsampling (two stride-2 Conv1d) and a channel layer norm in the convolution module;
checkpoints with the 2-D subsampling or a batch norm there are refused. The LSTM's weight_ih and
weight_hh become Wx and Wh with their two biases summed, the CTC head stays the 1 x 1 convolution it is,
and the front end's window (zero-padded at its end to n_fft by the library) and mel filterbank are stored
as tensors: the ones the checkpoint's own MelSpectrogram holds, as the maker's torchaudio computed them.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402

BLOCK_RULES = [
    ("norm_feed_forward1.{w}", "norm_ff1.{w}"),
    ("feed_forward1.linear1.{w}", "ff1.linear1.{w}"), ("feed_forward1.linear2.{w}", "ff1.linear2.{w}"),
    ("norm_conv.{w}", "norm_conv.{w}"),
    ("conv.pointwise_conv1.{w}", "conv.pointwise1.{w}"),
    ("conv.depthwise_conv.{w}", "conv.depthwise.{w}"),
    ("conv.batch_norm.{w}", "conv.ln.{w}"),
    ("conv.pointwise_conv2.{w}", "conv.pointwise2.{w}"),
    ("norm_self_att.{w}", "norm_attn.{w}"),
    ("self_attn.linear_q.{w}", "attn.linear_q.{w}"), ("self_attn.linear_k.{w}", "attn.linear_k.{w}"),
    ("self_attn.linear_v.{w}", "attn.linear_v.{w}"), ("self_attn.linear_out.{w}", "attn.linear_out.{w}"),
    ("norm_feed_forward2.{w}", "norm_ff2.{w}"),
    ("feed_forward2.linear1.{w}", "ff2.linear1.{w}"), ("feed_forward2.linear2.{w}", "ff2.linear2.{w}"),
    ("norm_out.{w}", "norm_out.{w}"),
]
COMMON_RULES = [("encoder.pre_encode.conv.{j}.{w}", "enc.pre_encode.conv.{j}.{w}")]
COMMON_RULES += [(f"encoder.layers.{{i}}.{src}", f"enc.blocks.{{i}}.{dst}") for src, dst in BLOCK_RULES]
CTC_RULES = [("head.decoder_layers.0.{w}", "head.ctc.{w}")]
RNNT_RULES = [
    ("head.decoder.embed.weight", "pred.embed.weight"),
    ("head.decoder.lstm.weight_ih_l{i}", "pred.lstm.{i}.Wx"),
    ("head.decoder.lstm.weight_hh_l{i}", "pred.lstm.{i}.Wh"),
    ("head.decoder.lstm.bias_ih_l{i}", "pred.lstm.{i}.bias_ih"),
    ("head.decoder.lstm.bias_hh_l{i}", "pred.lstm.{i}.bias_hh"),
    ("head.joint.enc.{w}", "joint.enc.{w}"),
    ("head.joint.pred.{w}", "joint.pred.{w}"),
    ("head.joint.joint_net.1.{w}", "joint.out.{w}"),
]
LEAVES = ("weight", "bias")
# The package's MelSpectrogram buffers, taken by `frontend_of`; the tensors come from `window` and `filterbank`.
WINDOW = "preprocessor.featurizer.0.spectrogram.window"
FILTERBANK = "preprocessor.featurizer.0.mel_scale.fb"
IGNORED = [WINDOW, FILTERBANK]


def _expand(rules):
    # {w} is a leaf name, not a number: spell both out.
    out = []
    for src, dst in rules:
        if "{w}" in src:
            out += [(src.replace("{w}", w), dst.replace("{w}", w)) for w in LEAVES]
        else:
            out.append((src, dst))
    return out


def _numpy(value):
    if hasattr(value, "detach"):
        return value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def head_kind(cfg):
    head = cfg["head"]
    return "rnnt" if "joint" in head else "ctc"


def tensors_of(state, cfg):
    """{our name: array} of a GigaAMASR state dict."""
    if any(k.endswith("conv.batch_norm.running_mean") for k in state):
        raise ValueError("the convolution module holds a batch norm; the model file takes a layer norm")
    if any(k.startswith("encoder.pre_encode.out.") for k in state):
        raise ValueError("2-D subsampling is not supported by the GigaAM model file")
    kind = head_kind(cfg)
    rules = _expand(COMMON_RULES + (CTC_RULES if kind == "ctc" else RNNT_RULES))
    tensors = {k: _numpy(v) for k, v in NameMap(rules, IGNORED).rename(state).items()}
    enc = cfg["encoder"]
    need = [f"enc.pre_encode.conv.{j}.{w}" for j in (0, 2) for w in LEAVES]
    need += [f"enc.blocks.{i}.{dst.replace('{w}', w)}" for i in range(enc["n_layers"]) for _, dst in BLOCK_RULES
             for w in LEAVES]
    if kind == "ctc":
        need += ["head.ctc.weight", "head.ctc.bias"]
    else:
        layers = cfg["head"]["decoder"]["pred_rnn_layers"]
        for i in range(layers):
            tensors[f"pred.lstm.{i}.bias"] = tensors.pop(f"pred.lstm.{i}.bias_ih") + tensors.pop(
                f"pred.lstm.{i}.bias_hh")
        need += ["pred.embed.weight"] + [f"pred.lstm.{i}.{n}" for i in range(layers) for n in ("Wx", "Wh", "bias")]
        need += [f"joint.{p}.{w}" for p in ("enc", "pred", "out") for w in LEAVES]
    require(tensors, need)
    return tensors


def _kind(name, value):
    if value.ndim < 2 or name.startswith("frontend."):
        return "vector"
    if name.startswith("enc.pre_encode.") or ".conv." in name or name == "head.ctc.weight":
        return "conv"
    return "matrix"


def convert(state, cfg, out_path, vocabulary, window, filterbank, weight_type="f32", variant=None):
    """`window` holds win_length values, `filterbank` [n_mels, n_fft // 2 + 1]."""
    enc, pre, kind = cfg["encoder"], cfg["preprocessor"], head_kind(cfg)
    tensors = tensors_of(state, cfg)
    classes = cfg["head"]["num_classes"] if kind == "ctc" else cfg["head"]["joint"]["num_classes"]
    if len(vocabulary) != classes - 1:
        raise ValueError(f"{len(vocabulary)} characters for {classes} classes (the blank is the last class)")
    d = enc["d_model"]
    n_mels = pre["features"]
    bins = pre["n_fft"] // 2 + 1
    filterbank = np.asarray(filterbank, dtype=np.float32)
    if filterbank.shape != (n_mels, bins):
        raise ValueError(f"filterbank shape {filterbank.shape} != {(n_mels, bins)}")
    tensors["frontend.mel_filterbank"] = filterbank
    tensors["frontend.window"] = np.asarray(window, dtype=np.float32)

    w = ModelWriter(out_path, "gigaam", weight_type)
    if variant:
        w.string("stt.variant", variant)
    w.tokens(vocabulary, model="char")
    w.string("stt.gigaam.head_kind", kind)
    e = "stt.gigaam.encoder."
    w.u32(e + "n_layers", enc["n_layers"])
    w.u32(e + "d_model", d)
    w.u32(e + "n_heads", enc["n_heads"])
    w.u32(e + "d_ff", d * enc.get("ff_expansion_factor", 4))
    w.u32(e + "conv_kernel", enc["conv_kernel_size"])
    w.u32(e + "subsampling_factor", enc.get("subsampling_factor", 4))
    w.u32(e + "subs_kernel_size", enc["subs_kernel_size"])
    w.u32(e + "pos_emb_max_len", enc.get("pos_emb_max_len", 5000))
    w.u32(e + "feat_in", enc["feat_in"])
    w.string(e + "self_attention_model", enc.get("self_attention_model", "rotary"))
    w.string(e + "conv_norm_type", "layer_norm")
    head = cfg["head"]
    if kind == "ctc":
        w.u32("stt.gigaam.head.feat_in", head["feat_in"])
        w.u32("stt.gigaam.head.num_classes", head["num_classes"])
    else:
        w.u32("stt.gigaam.predictor.hidden", head["decoder"]["pred_hidden"])
        w.u32("stt.gigaam.predictor.n_layers", head["decoder"]["pred_rnn_layers"])
        w.u32("stt.gigaam.predictor.vocab", head["decoder"]["num_classes"])
        w.u32("stt.gigaam.joint.hidden", head["joint"]["joint_hidden"])
        w.u32("stt.gigaam.joint.num_classes", head["joint"]["num_classes"])
        w.string("stt.gigaam.joint.activation", "relu")
    f = "stt.frontend."
    w.string(f + "type", "log_mel")
    w.u32(f + "num_mels", n_mels)
    w.u32(f + "sample_rate", pre["sample_rate"])
    w.u32(f + "n_fft", pre["n_fft"])
    w.u32(f + "win_length", pre["win_length"])
    w.u32(f + "hop_length", pre["hop_length"])
    w.string(f + "window", "hann")
    w.string(f + "normalize", "none")
    w.f32(f + "dither", 0.0)
    w.f32(f + "pre_emphasis", 0.0)
    w.f32(f + "f_min", 0.0)
    w.f32(f + "f_max", pre["sample_rate"] / 2)
    w.boolean(f + "center", False)
    w.string(f + "mel_norm", "none")
    w.f32(f + "log_clamp_min", 1e-9)
    w.f32(f + "log_clamp_max", 1e9)
    for name in sorted(tensors):
        w.tensor(name, tensors[name], _kind(name, tensors[name]))
    w.close()


def frontend_of(state, pre):
    """The window (win_length values) and filterbank [n_mels, n_fft // 2 + 1] of the checkpoint's own
    MelSpectrogram (its buffers hold the filterbank as [bins, mels])."""
    missing = [k for k in (WINDOW, FILTERBANK) if k not in state]
    if missing:
        raise ValueError("the checkpoint holds no front end buffer " + ", ".join(missing))
    window, fb = _numpy(state[WINDOW]), _numpy(state[FILTERBANK])
    if window.shape != (pre["win_length"],):
        raise ValueError(f"front end window shape {window.shape} != {(pre['win_length'],)}")
    bins = pre["n_fft"] // 2 + 1
    if fb.shape != (bins, pre["features"]):
        raise ValueError(f"front end filterbank shape {fb.shape} != {(bins, pre['features'])}")
    return window, np.ascontiguousarray(fb.T)


def load_checkpoint(path):
    """(state dict, plain config) of the package's checkpoint, the front end's sizes filled as it fills them."""
    import torch
    from omegaconf import OmegaConf

    ckpt = torch.load(path, map_location="cpu", weights_only=False)
    cfg = OmegaConf.to_container(ckpt["cfg"], resolve=True)
    pre = cfg["preprocessor"]
    pre.setdefault("n_fft", pre["sample_rate"] // 40)
    pre.setdefault("win_length", pre["sample_rate"] // 40)
    pre.setdefault("hop_length", pre["sample_rate"] // 100)
    return ckpt["state_dict"], cfg


def vocabulary_of(cfg):
    vocabulary = cfg.get("decoding", {}).get("vocabulary")
    if vocabulary is None:
        raise ValueError("the checkpoint's decoding lists no characters (a SentencePiece vocabulary is not "
                         "supported by the GigaAM model file)")
    return list(vocabulary)


def convert_checkpoint(path, out_path, weight_type="f32", variant=None):
    state, cfg = load_checkpoint(path)
    window, fb = frontend_of(state, cfg["preprocessor"])
    convert(state, cfg, out_path, vocabulary_of(cfg), window, fb, weight_type, variant)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("checkpoint")
    p.add_argument("out")
    p.add_argument("--type", choices=TYPES, default="f32")
    p.add_argument("--variant")
    a = p.parse_args()
    convert_checkpoint(a.checkpoint, a.out, a.type, a.variant)


if __name__ == "__main__":
    main()
