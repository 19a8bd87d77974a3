"""Converts a Granite Speech 5 CTC checkpoint (transformers' GraniteSpeech5ForCTC) into our GGUF model file.

    python tools/convert/granite_speech5_ctc.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR holds config.json and model.safetensors (or its index and shards; BF16 too), with
preprocessor_config.json and tokenizer.json beside them. The key and value projections are stacked as
`attn.kv` (keys first), the encoder's CTC projection and its self-conditioning bypass are written as
`enc.ctc_proj` and `enc.ctc_bypass`, the batch norms raw (the loader folds them), and the feature
extractor's HTK filterbank (read from a folder: evaluated in float64, within a few float32 steps of
torchaudio's) and periodic Hann window as the front-end tensors. The encoder feeds its mid-stack
posteriors back after L / 2 blocks, so that is the self-conditioning layer written. A `ctc_head` that
differs from the encoder's projection is refused: the
model file has one projection for both.
"""

import argparse
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402

ARCH = "granite_speech5_ctc"
RULES = [
    ("encoder.input_linear.weight", "enc.input_linear.weight"),
    ("encoder.input_linear.bias", "enc.input_linear.bias"),
    ("encoder.out.weight", "enc.ctc_proj.weight"),
    ("encoder.out.bias", "enc.ctc_proj.bias"),
    ("encoder.out_mid.weight", "enc.ctc_bypass.weight"),
    ("encoder.out_mid.bias", "enc.ctc_bypass.bias"),
]
BLOCK_RULES = [
    ("norm_feed_forward1.{leaf}", "norm_ff1.{leaf}"),
    ("feed_forward1.linear1.{leaf}", "ff1.linear1.{leaf}"),
    ("feed_forward1.linear2.{leaf}", "ff1.linear2.{leaf}"),
    ("norm_self_att.{leaf}", "norm_attn.{leaf}"),
    ("self_attn.q_proj.weight", "attn.q.weight"),
    ("self_attn.k_proj.weight", "attn.k.weight"),
    ("self_attn.v_proj.weight", "attn.v.weight"),
    ("self_attn.o_proj.{leaf}", "attn.out.{leaf}"),
    ("self_attn.rel_pos_emb.weight", "attn.rel_pos_emb.weight"),
    ("norm_conv.{leaf}", "norm_conv.{leaf}"),
    ("conv.pointwise_lin1.{leaf}", "conv.pointwise1.{leaf}"),
    ("conv.depthwise_conv.weight", "conv.depthwise.weight"),
    ("conv.norm.weight", "conv.bn.weight"),
    ("conv.norm.bias", "conv.bn.bias"),
    ("conv.norm.running_mean", "conv.bn.running_mean"),
    ("conv.norm.running_var", "conv.bn.running_var"),
    ("conv.pointwise_lin2.{leaf}", "conv.pointwise2.{leaf}"),
    ("norm_feed_forward2.{leaf}", "norm_ff2.{leaf}"),
    ("feed_forward2.linear1.{leaf}", "ff2.linear1.{leaf}"),
    ("feed_forward2.linear2.{leaf}", "ff2.linear2.{leaf}"),
    ("norm_out.{leaf}", "norm_out.{leaf}"),
]
for src, dst in BLOCK_RULES:
    for leaf in ("weight", "bias") if "{leaf}" in src else (None,):
        s = src.replace("{leaf}", leaf) if leaf else src
        d = dst.replace("{leaf}", leaf) if leaf else dst
        RULES.append((f"encoder.layers.{{i}}.{s}", f"enc.blocks.{{i}}.{d}"))
IGNORED = ["encoder.layers.{i}.conv.norm.num_batches_tracked", "ctc_head.weight", "ctc_head.bias",
           "encoder.attention_dists"]

FRONTEND_DEFAULTS = dict(sampling_rate=16000, n_fft=512, win_length=400, hop_length=160, delta_win_length=3,
                         logmel_floor_db=8.0)


def _numpy(value):
    if hasattr(value, "detach"):
        return value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def _encoder_config(config):
    return config.get("encoder_config", config)


def tensors_of(state, config):
    """{our name: array} of a GraniteSpeech5ForCTC state dict."""
    enc = _encoder_config(config)
    for leaf in ("weight", "bias"):
        head = state.get(f"ctc_head.{leaf}")
        if head is not None and not np.array_equal(_numpy(head), _numpy(state[f"encoder.out.{leaf}"])):
            raise ValueError("ctc_head differs from encoder.out: an untied CTC head has no place in the model file")
    tensors = {name: _numpy(value) for name, value in NameMap(RULES, IGNORED).rename(state).items()}
    layers = int(enc["num_hidden_layers"])
    for i in range(layers):
        p = f"enc.blocks.{i}."
        require(tensors, [p + "attn.k.weight", p + "attn.v.weight"])
        tensors[p + "attn.kv.weight"] = np.concatenate([tensors.pop(p + "attn.k.weight"),
                                                        tensors.pop(p + "attn.v.weight")], axis=0)
    need = [dst for _, dst in RULES if "{i}" not in dst]
    need += [dst.replace("{i}", str(i)) for i in range(layers) for _, dst in RULES
             if "{i}" in dst and ".attn.k." not in dst and ".attn.v." not in dst]
    require(tensors, need)
    return tensors


def _kind(name, value):
    if value.ndim < 2 or name.startswith("frontend.") or ".conv.bn." in name:
        return "vector"
    if name.endswith("conv.depthwise.weight"):
        return "conv"
    return "matrix"


def frontend_tensors(mel_filters, win_length):
    """The extractor's [bins, mels] filterbank stored mel-major, and the periodic Hann window it applies."""
    n = np.arange(win_length, dtype=np.float64)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * n / win_length)
    bank = np.ascontiguousarray(np.asarray(mel_filters, dtype=np.float32).T)
    return {"frontend.mel_filterbank": bank,
            "frontend.window": window.astype(np.float32)}


def htk_filterbank(n_mels, sample_rate, n_fft):
    """torchaudio's HTK triangles over 0 .. sample_rate / 2 ([bins, mels]), as the extractor builds them but
    evaluated in float64 and rounded once, so that any implementation can write the same values (torch's
    float32 power differs from a correctly rounded one in the last place)."""
    all_freqs = np.linspace(0.0, float(sample_rate // 2), n_fft // 2 + 1)
    m_min = 2595.0 * math.log10(1.0 + 0.0 / 700.0)
    m_max = 2595.0 * math.log10(1.0 + float(sample_rate // 2) / 700.0)
    f_pts = 700.0 * (10.0 ** (np.linspace(m_min, m_max, n_mels + 2) / 2595.0) - 1.0)
    f_diff = f_pts[1:] - f_pts[:-1]
    slopes = f_pts[np.newaxis, :] - all_freqs[:, np.newaxis]
    down = (-1.0 * slopes[:, :-2]) / f_diff[:-1]
    up = slopes[:, 2:] / f_diff[1:]
    return np.maximum(0.0, np.minimum(down, up)).astype(np.float32)


def tokenizer_pieces(tokenizer_json):
    """(pieces, GGUF tokenizer model) of a tokenizers file: Metaspace pieces as marked, ByteLevel as gpt2."""
    t = json.loads(tokenizer_json)
    vocab = t["model"]["vocab"]
    if isinstance(vocab, list):
        pieces = [entry[0] for entry in vocab]
    else:
        pieces = [None] * (max(vocab.values()) + 1)
        for piece, i in vocab.items():
            pieces[i] = piece
    for added in t.get("added_tokens", []):
        if added["id"] >= len(pieces):
            pieces += [None] * (added["id"] + 1 - len(pieces))
        pieces[added["id"]] = added["content"]
    if any(p is None for p in pieces):
        raise ValueError("the tokenizer's ids have gaps")
    decoder = (t.get("decoder") or {}).get("type", "")
    if decoder == "Metaspace":
        return pieces, "unigram"
    if decoder == "ByteLevel":
        return pieces, "gpt2"
    raise ValueError(f"tokenizer decoder {decoder!r} is neither Metaspace nor ByteLevel")


def convert(state, config, out_path, pieces, mel_filters, weight_type="f32", frontend=None, variant=None,
            tokenizer_model="unigram"):
    enc = _encoder_config(config)
    front = dict(FRONTEND_DEFAULTS, **(frontend or {}))
    layers, hidden = int(enc["num_hidden_layers"]), int(enc["hidden_size"])
    heads = int(enc["num_attention_heads"])
    head_dim = int(enc.get("head_dim") or hidden // heads)
    if int(enc.get("num_key_value_heads") or heads) != heads:
        raise ValueError("grouped key/value heads are not supported by the model file")
    vocab = int(enc["vocab_size"])
    if int(config.get("vocab_size", vocab)) != vocab:
        raise ValueError("the encoder and CTC vocabulary sizes differ")
    if int(front["delta_win_length"]) != 3:
        raise ValueError("only a three-frame delta is supported")
    tensors = tensors_of(state, config)
    tensors.update(frontend_tensors(mel_filters, front["win_length"]))

    w = ModelWriter(out_path, ARCH, weight_type)
    if variant:
        w.string("stt.variant", variant)
    w.tokens(pieces, model=tokenizer_model)
    e = "stt.granite5_ctc.encoder."
    w.u32(e + "n_layers", layers)
    w.u32(e + "hidden", hidden)
    w.u32(e + "n_heads", heads)
    w.u32(e + "head_dim", head_dim)
    w.u32(e + "intermediate", enc["intermediate_size"])
    w.u32(e + "input_dim", int(enc["num_mel_bins"]) * 4)
    w.u32(e + "output_dim", vocab)
    w.u32(e + "conv_kernel_size", enc["conv_kernel_size"])
    w.u32(e + "conv_expansion", enc["conv_expansion_factor"])
    w.u32(e + "context_size", enc["context_size"])
    w.u32(e + "max_pos_emb", enc["max_position_embeddings"])
    w.u32(e + "self_cond_layer", layers // 2)
    w.i32_array(e + "subsample_layers", enc["subsample_layers"])
    w.u32("stt.granite5_ctc.blank_id", config.get("pad_token_id", 0) or 0)
    f = "stt.frontend."
    w.string(f + "type", "log_mel_delta")
    w.u32(f + "sample_rate", front["sampling_rate"])
    w.u32(f + "num_mels", enc["num_mel_bins"])
    w.u32(f + "n_fft", front["n_fft"])
    w.u32(f + "win_length", front["win_length"])
    w.u32(f + "hop_length", front["hop_length"])
    w.u32(f + "delta_win_length", front["delta_win_length"])
    w.u32(f + "stack_factor", 2)
    w.string(f + "window", "hann_periodic")
    w.string(f + "normalize", "per_utterance")
    w.string(f + "pad_mode", "reflect")
    w.string(f + "mel_norm", "htk")
    w.f32(f + "dither", 0.0)
    w.f32(f + "logmel_floor_db", front["logmel_floor_db"])
    w.boolean(f + "deltas", True)
    for name, value in tensors.items():
        w.tensor(name, value, _kind(name, value))
    w.close()


def _load_dir(model_dir):
    from checkpoint_dir import load_state
    from transformers import GraniteSpeech5FeatureExtractor

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    state = load_state(model_dir)
    extractor = GraniteSpeech5FeatureExtractor.from_pretrained(model_dir)
    with open(os.path.join(model_dir, "tokenizer.json"), encoding="utf-8") as f:
        pieces, model = tokenizer_pieces(f.read())
    frontend = {k: getattr(extractor, k) for k in FRONTEND_DEFAULTS if k != "sampling_rate"}
    frontend["sampling_rate"] = extractor.sampling_rate
    bank = htk_filterbank(extractor.num_mel_bins, extractor.sampling_rate, extractor.n_fft)
    return state, config, pieces, model, bank, frontend


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    args = ap.parse_args()
    state, config, pieces, model, mel_filters, frontend = _load_dir(args.model_dir)
    convert(state, config, args.out, pieces, mel_filters, args.type, frontend=frontend, tokenizer_model=model)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
