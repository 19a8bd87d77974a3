"""SenseVoice (filter-bank features at a low frame rate, four prefix frames, SANM encoder, CTC head) to our GGUF.

    python tools/convert/sensevoice.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is FunASR's published folder: model.pt (the SenseVoiceSmall state dict torch.save wrote),
config.yaml (the model, encoder and front-end settings), am.mvn (the features' Kaldi shift and scale) and
chn_jpn_yue_eng_ko_spectok.bpe.model (the SentencePiece pieces, the CTC classes in id order).

Or it holds model.safetensors (the encoder in the layout of transformers' Fun-ASR-Nano encoder,
`layers.N` with the output norms of the last transcription and the last timestamp layer, beside the
prefix table `embed` and the CTC head `ctc.ctc_lo`),
config.json (the geometry and the special rows) and tokens.json (the pieces, the tags first among the
control tokens). `convert()` takes the same as a state dict, a config dict and a piece list, for tests.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402

# The encoder in the layout of transformers' Fun-ASR-Nano encoder (`layers.N`, the same SAN-M stack);
# the prefix table and the CTC head under the names of the published SenseVoice checkpoints.
LAYER_RULES = [
    ("input_layernorm", "norm_attn"), ("post_attention_layernorm", "norm_ffn"),
    ("self_attn.o_proj", "attn.out"),
    ("mlp.fc1", "ffn.fc1"), ("mlp.fc2", "ffn.fc2"),
]
RULES = [("embed.weight", "enc.embed.weight"),
         ("ctc.ctc_lo.weight", "ctc.head.weight"), ("ctc.ctc_lo.bias", "ctc.head.bias")]
for stack in ("encoders0", "encoders", "tp_encoders"):
    for src, dst in LAYER_RULES:
        for leaf in ("weight", "bias"):
            RULES.append((f"{stack}.{{i}}.{src}.{leaf}", f"enc.{stack}.{{i}}.{dst}.{leaf}"))
    RULES.append((f"{stack}.{{i}}.self_attn.fsmn.conv.weight", f"enc.{stack}.{{i}}.attn.fsmn.weight"))
    for part in ("q", "k", "v"):
        for leaf in ("weight", "bias"):
            # Joined into attn.qkv below.
            RULES.append((f"{stack}.{{i}}.self_attn.{part}_proj.{leaf}", f"enc.{stack}.{{i}}.attn.{part}.{leaf}"))
for leaf in ("weight", "bias"):
    RULES += [(f"after_norm.{leaf}", f"enc.after_norm.{leaf}"), (f"tp_norm.{leaf}", f"enc.tp_norm.{leaf}")]

# FunASR's SenseVoiceSmall: the encoder under `encoder.`, q, k and v already joined (in that order).
FUNASR_LAYER_RULES = [
    ("norm1", "norm_attn"), ("norm2", "norm_ffn"), ("self_attn.linear_out", "attn.out"),
    ("self_attn.linear_q_k_v", "attn.qkv"), ("feed_forward.w_1", "ffn.fc1"), ("feed_forward.w_2", "ffn.fc2"),
]
FUNASR_RULES = RULES[:3]
for stack in ("encoders0", "encoders", "tp_encoders"):
    for src, dst in FUNASR_LAYER_RULES:
        for leaf in ("weight", "bias"):
            FUNASR_RULES.append((f"encoder.{stack}.{{i}}.{src}.{leaf}", f"enc.{stack}.{{i}}.{dst}.{leaf}"))
    FUNASR_RULES.append((f"encoder.{stack}.{{i}}.self_attn.fsmn_block.weight", f"enc.{stack}.{{i}}.attn.fsmn.weight"))
for leaf in ("weight", "bias"):
    FUNASR_RULES += [(f"encoder.after_norm.{leaf}", f"enc.after_norm.{leaf}"),
                     (f"encoder.tp_norm.{leaf}", f"enc.tp_norm.{leaf}")]


def _split_stacks(state, n_blocks, tp_blocks):
    """`layers.N` of one list into the three stacks; the output norms of the last transcription layer and
    the last timestamp layer become the two final norms."""
    out = {}
    last = n_blocks + tp_blocks - 1
    for name, value in state.items():
        if not name.startswith("layers."):
            out[name] = value
            continue
        index, rest = name[len("layers."):].split(".", 1)
        j = int(index)
        if rest.startswith("final_layernorm."):
            if j not in (n_blocks - 1, last):
                raise ValueError(f"layer {j} has an output norm; only layers {n_blocks - 1} and {last} may")
            out[("after_norm." if j == n_blocks - 1 else "tp_norm.") + rest.split(".", 1)[1]] = value
        elif j == 0:
            out["encoders0.0." + rest] = value
        elif j < n_blocks:
            out[f"encoders.{j - 1}.{rest}"] = value
        elif j <= last:
            out[f"tp_encoders.{j - n_blocks}.{rest}"] = value
        else:
            raise ValueError(f"layer {j} lies beyond the {last + 1} layers of the configuration")
    return out


# The published prefix rows: languages, then the two text-normalisation tags (events 1, emotions 2).
SPECIAL_DEFAULTS = dict(lang_auto=0, lang_zh=3, lang_en=4, lang_yue=7, lang_ja=11, lang_ko=12, lang_nospeech=13,
                        withitn=14, woitn=15)
PREFIX_ROWS = 16


def _numpy(value):
    if hasattr(value, "detach"):
        value = value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def _join_qkv(tensors, prefix):
    parts = [tensors.pop(f"{prefix}.attn.{p}.{leaf}") for leaf in ("weight", "bias") for p in ("q", "k", "v")]
    tensors[f"{prefix}.attn.qkv.weight"] = np.concatenate(parts[:3], axis=0)
    tensors[f"{prefix}.attn.qkv.bias"] = np.concatenate(parts[3:], axis=0)


def convert(state, config, pieces, out_path, weight_type="f32", variant=None):
    c = dict(config)
    n_blocks, tp_blocks = int(c["n_blocks"]), int(c["tp_blocks"])
    d_input = int(c["num_mels"]) * int(c["lfr_m"])
    special = {**SPECIAL_DEFAULTS, **c.get("special", {})}
    if any(not 0 <= v < PREFIX_ROWS for v in special.values()):
        raise ValueError(f"special rows must lie in 0..{PREFIX_ROWS - 1}: {special}")
    if int(c["kernel_size"]) % 2 == 0:
        raise ValueError("the memory block's kernel must be odd")
    layers = ["enc.encoders0.0"] + [f"enc.encoders.{i}" for i in range(n_blocks - 1)]
    layers += [f"enc.tp_encoders.{i}" for i in range(tp_blocks)]
    if any(k.startswith("encoder.") for k in state):
        tensors = NameMap(FUNASR_RULES).rename({k: _numpy(v) for k, v in state.items()})
        stacks = ("encoders0", "encoders", "tp_encoders")
        beyond = sorted({".".join(n.split(".")[:3]) for n in tensors if n.split(".")[1] in stacks} - set(layers))
        if beyond:
            raise ValueError(f"layers beyond the configuration's {n_blocks} + {tp_blocks}: {', '.join(beyond)}")
    else:
        split = _split_stacks(state, n_blocks, tp_blocks)
        tensors = NameMap(RULES).rename({k: _numpy(v) for k, v in split.items()})
        for prefix in layers:
            _join_qkv(tensors, prefix)
    require(tensors, [f"{p}.attn.qkv.weight" for p in layers])
    require(tensors, ["enc.embed.weight", "ctc.head.weight", "ctc.head.bias", "enc.after_norm.weight",
                      "enc.tp_norm.weight"] + [f"{p}.attn.fsmn.weight" for p in layers])
    if tensors["enc.embed.weight"].shape != (PREFIX_ROWS, d_input):
        raise ValueError(f"embed.weight is {tensors['enc.embed.weight'].shape}, expected {(PREFIX_ROWS, d_input)}")
    if tensors["ctc.head.weight"].shape[0] != len(pieces):
        raise ValueError(f"CTC head has {tensors['ctc.head.weight'].shape[0]} classes for {len(pieces)} pieces")
    tensors["frontend.cmvn.shift"] = _numpy(c["cmvn_shift"]).reshape(d_input)
    tensors["frontend.cmvn.scale"] = _numpy(c["cmvn_scale"]).reshape(d_input)

    w = ModelWriter(out_path, "sensevoice", weight_type)
    if variant:
        w.string("stt.variant", variant)
    e = "stt.sensevoice.encoder."
    for key in ("n_blocks", "tp_blocks", "d_model", "n_heads", "d_ff", "kernel_size"):
        w.u32(e + key, c[key])
    w.u32(e + "d_input", d_input)
    w.u32(e + "sanm_shift", c.get("sanm_shift", 0))
    w.string(e + "attention_type", "sanm")
    w.boolean(e + "normalize_before", True)
    for key, row in special.items():
        w.u32("stt.sensevoice.special." + key, row)
    f = "stt.frontend."
    w.string(f + "type", "kaldi_fbank_lfr")
    w.u32(f + "num_mels", c["num_mels"])
    w.u32(f + "sample_rate", c.get("sample_rate", 16000))
    win = int(c.get("win_length", 400))
    w.u32(f + "n_fft", 1 << (win - 1).bit_length())
    w.u32(f + "win_length", win)
    w.u32(f + "hop_length", c.get("hop_length", 160))
    w.string(f + "window", "hamming")
    w.string(f + "normalize", "per_feature")
    w.string(f + "fbank_style", "kaldi_htk")
    w.f32(f + "dither", 0.0)
    w.boolean(f + "upscale_samples", True)
    w.boolean(f + "snip_edges", True)
    w.u32(f + "lfr_m", c["lfr_m"])
    w.u32(f + "lfr_n", c["lfr_n"])
    # Tags "<|...|>" are control tokens (type 3); the blank and the rest are normal.
    types = [3 if p.startswith("<|") and p.endswith("|>") else 1 for p in pieces]
    w.tokens(pieces, types, model="unigram")
    for name in sorted(tensors):
        value = tensors[name]
        kind = "conv" if name.endswith("fsmn.weight") else ("vector" if value.ndim < 2 or name == "enc.embed.weight"
                                                             else "matrix")
        w.tensor(name, value, kind)
    w.close()


# The SentencePiece model SenseVoiceSmall is published with.
FUNASR_PIECES = "chn_jpn_yue_eng_ko_spectok.bpe.model"


def pieces_path(model_dir):
    """The maker's SentencePiece model, or else the folder's one .bpe.model of another name."""
    named = os.path.join(model_dir, FUNASR_PIECES)
    if os.path.exists(named):
        return named
    found = [f for f in os.listdir(model_dir) if f.endswith(".bpe.model")]
    return os.path.join(model_dir, found[0]) if len(found) == 1 else named


def read_am_mvn(text):
    """The shift and scale of a Kaldi nnet text (<AddShift>, <Rescale>), as FunASR's front end reads them:
    the values between the brackets of the <LearnRateCoef> line after each component's line."""
    lines = text.splitlines()
    found = {}
    for i, line in enumerate(lines):
        items = line.split()
        if not items or items[0] not in ("<AddShift>", "<Rescale>"):
            continue
        values = lines[i + 1].split() if i + 1 < len(lines) else []
        if len(values) < 4 or values[0] != "<LearnRateCoef>" or values[2] != "[" or values[-1] != "]":
            raise ValueError(f"am.mvn: {items[0]} is not followed by a <LearnRateCoef> [ ... ] line")
        found[items[0]] = [float(v) for v in values[3:-1]]
    if "<AddShift>" not in found or "<Rescale>" not in found:
        raise ValueError("am.mvn lacks the <AddShift> or the <Rescale> component")
    return found["<AddShift>"], found["<Rescale>"]


def _section(cfg, key):
    value = cfg.get(key)
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise ValueError(f"config.yaml: {key} is not a mapping")
    return value


def check_classes(cfg, classes):
    for key, name in classes:
        if cfg.get(key) != name:
            raise ValueError(f"config.yaml: {key} is {cfg.get(key)!r}; only {name} is supported")


def check_encoder(enc):
    if enc.get("selfattention_layer_type", "sanm") != "sanm":
        raise ValueError("config.yaml: only the sanm self-attention is supported")
    if enc.get("normalize_before", True) is not True:
        raise ValueError("config.yaml: only encoders that normalise before each block are supported")


def frame_sizes(fe):
    """The WavFrontend's sample rate and frame length and shift in milliseconds, checked."""
    if fe.get("window", "hamming") != "hamming":
        raise ValueError(f"config.yaml: window {fe.get('window')!r}; only hamming is supported")
    for key in ("snip_edges", "upsacle_samples"):
        if fe.get(key, True) is not True:
            raise ValueError(f"config.yaml: {key} false is not supported")
    fs = int(fe.get("fs", 16000))
    ms = [int(fe.get("frame_length", 25)), int(fe.get("frame_shift", 10))]
    if fs <= 0 or any(m <= 0 or fs * m % 1000 for m in ms):
        raise ValueError("config.yaml: the frames are not a whole number of samples")
    return fs, ms


def config_from_funasr(cfg, shift, scale):
    """Our config dict from FunASR's config.yaml (its classes' defaults where it is silent) and am.mvn."""
    check_classes(cfg, (("model", "SenseVoiceSmall"), ("encoder", "SenseVoiceEncoderSmall"),
                        ("frontend", "WavFrontend")))
    enc, fe = _section(cfg, "encoder_conf"), _section(cfg, "frontend_conf")
    check_encoder(enc)
    fs, ms = frame_sizes(fe)
    c = dict(num_mels=int(fe.get("n_mels", 80)), lfr_m=int(fe.get("lfr_m", 1)), lfr_n=int(fe.get("lfr_n", 1)),
             sample_rate=fs, win_length=fs * ms[0] // 1000, hop_length=fs * ms[1] // 1000,
             d_model=int(enc.get("output_size", 256)), n_heads=int(enc.get("attention_heads", 4)),
             d_ff=int(enc.get("linear_units", 2048)), n_blocks=int(enc.get("num_blocks", 6)),
             tp_blocks=int(enc.get("tp_blocks", 0)), kernel_size=int(enc.get("kernel_size", 11)),
             sanm_shift=int(enc.get("sanm_shfit", 0)))
    d_input = c["num_mels"] * c["lfr_m"]
    if cfg.get("input_size") is not None and int(cfg["input_size"]) != d_input:
        raise ValueError(f"config.yaml: input_size {cfg['input_size']} is not n_mels x lfr_m = {d_input}")
    if c["n_blocks"] < 1:
        raise ValueError("config.yaml: num_blocks must be at least 1")
    if len(shift) != d_input or len(scale) != d_input:
        raise ValueError(f"am.mvn holds {len(shift)} shifts and {len(scale)} scales for {d_input} features")
    c["cmvn_shift"], c["cmvn_scale"] = shift, scale
    return c


def load_funasr(model_dir):
    """(state, config, pieces) from FunASR's published files."""
    import sentencepiece as spm
    import torch
    import yaml

    state = torch.load(os.path.join(model_dir, "model.pt"), map_location="cpu", weights_only=True)
    with open(os.path.join(model_dir, "config.yaml"), encoding="utf-8") as f:
        cfg = yaml.safe_load(f)
    with open(os.path.join(model_dir, "am.mvn"), encoding="utf-8") as f:
        shift, scale = read_am_mvn(f.read())
    sp = spm.SentencePieceProcessor(model_file=pieces_path(model_dir))
    pieces = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
    return state, config_from_funasr(cfg, shift, scale), pieces


def _load_dir(model_dir):
    if os.path.exists(os.path.join(model_dir, "model.pt")):
        return load_funasr(model_dir)
    from safetensors.numpy import load_file

    state = load_file(os.path.join(model_dir, "model.safetensors"))
    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    with open(os.path.join(model_dir, "tokens.json"), encoding="utf-8") as f:
        pieces = json.load(f)
    return state, config, pieces


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    ap.add_argument("--variant")
    args = ap.parse_args()
    state, config, pieces = _load_dir(args.model_dir)
    convert(state, config, pieces, args.out, args.type, args.variant)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
