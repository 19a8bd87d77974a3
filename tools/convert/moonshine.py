"""Moonshine from a transformers checkpoint to our GGUF.

    python tools/convert/moonshine.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is what `save_pretrained` writes for MoonshineForConditionalGeneration, as the maker publishes
UsefulSensors/moonshine-tiny and -base: config.json and model.safetensors, with tokenizer.json beside
them. The file has the keys and tensors that tools/models/moonshine.py writes from the ONNX exports: the
three-convolution stem with its group norm, GELU encoder blocks, SiLU gated decoder blocks (fc1 holds
both halves), rotary positions over part of each head, the head tied to the token embedding.
`convert()` takes a state dict and a config dict, for tests.
"""

import argparse
import json
import os
import re
import sys

import gguf
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402

# The stem's geometry is fixed by the class; the checkpoint carries only its weights.
STEM_STRIDES = (64, 3, 2)
GROUPNORM_EPS = 1e-5

RULES = [
    ("model.encoder.conv1.weight", "enc.conv.0.weight"),
    ("model.encoder.conv2.weight", "enc.conv.1.weight"),
    ("model.encoder.conv2.bias", "enc.conv.1.bias"),
    ("model.encoder.conv3.weight", "enc.conv.2.weight"),
    ("model.encoder.conv3.bias", "enc.conv.2.bias"),
    ("model.encoder.groupnorm.weight", "enc.conv.norm.weight"),
    ("model.encoder.groupnorm.bias", "enc.conv.norm.bias"),
    ("model.encoder.layer_norm.weight", "enc.final_norm.weight"),
    ("model.encoder.layers.{i}.input_layernorm.weight", "enc.blocks.{i}.norm_attn.weight"),
    ("model.encoder.layers.{i}.post_attention_layernorm.weight", "enc.blocks.{i}.norm_ffn.weight"),
    ("model.encoder.layers.{i}.self_attn.q_proj.weight", "enc.blocks.{i}.attn.q.weight"),
    ("model.encoder.layers.{i}.self_attn.k_proj.weight", "enc.blocks.{i}.attn.k.weight"),
    ("model.encoder.layers.{i}.self_attn.v_proj.weight", "enc.blocks.{i}.attn.v.weight"),
    ("model.encoder.layers.{i}.self_attn.o_proj.weight", "enc.blocks.{i}.attn.out.weight"),
    ("model.encoder.layers.{i}.mlp.fc1.weight", "enc.blocks.{i}.ffn.fc1.weight"),
    ("model.encoder.layers.{i}.mlp.fc1.bias", "enc.blocks.{i}.ffn.fc1.bias"),
    ("model.encoder.layers.{i}.mlp.fc2.weight", "enc.blocks.{i}.ffn.fc2.weight"),
    ("model.encoder.layers.{i}.mlp.fc2.bias", "enc.blocks.{i}.ffn.fc2.bias"),
    ("model.decoder.embed_tokens.weight", "dec.token_embd.weight"),
    ("model.decoder.norm.weight", "dec.final_norm.weight"),
    ("model.decoder.layers.{i}.input_layernorm.weight", "dec.blocks.{i}.norm_self.weight"),
    ("model.decoder.layers.{i}.post_attention_layernorm.weight", "dec.blocks.{i}.norm_cross.weight"),
    ("model.decoder.layers.{i}.final_layernorm.weight", "dec.blocks.{i}.norm_ffn.weight"),
    ("model.decoder.layers.{i}.self_attn.q_proj.weight", "dec.blocks.{i}.self_attn.q.weight"),
    ("model.decoder.layers.{i}.self_attn.k_proj.weight", "dec.blocks.{i}.self_attn.k.weight"),
    ("model.decoder.layers.{i}.self_attn.v_proj.weight", "dec.blocks.{i}.self_attn.v.weight"),
    ("model.decoder.layers.{i}.self_attn.o_proj.weight", "dec.blocks.{i}.self_attn.out.weight"),
    ("model.decoder.layers.{i}.encoder_attn.q_proj.weight", "dec.blocks.{i}.cross_attn.q.weight"),
    ("model.decoder.layers.{i}.encoder_attn.k_proj.weight", "dec.blocks.{i}.cross_attn.k.weight"),
    ("model.decoder.layers.{i}.encoder_attn.v_proj.weight", "dec.blocks.{i}.cross_attn.v.weight"),
    ("model.decoder.layers.{i}.encoder_attn.o_proj.weight", "dec.blocks.{i}.cross_attn.out.weight"),
    ("model.decoder.layers.{i}.mlp.fc1.weight", "dec.blocks.{i}.ffn.fc1.weight"),
    ("model.decoder.layers.{i}.mlp.fc1.bias", "dec.blocks.{i}.ffn.fc1.bias"),
    ("model.decoder.layers.{i}.mlp.fc2.weight", "dec.blocks.{i}.ffn.fc2.weight"),
    ("model.decoder.layers.{i}.mlp.fc2.bias", "dec.blocks.{i}.ffn.fc2.bias"),
]
# The head is the token embedding; a saved copy is checked, never written.
NAMES = NameMap(RULES, ignore=["proj_out.weight"])

# Token types as GGUF numbers them.
NORMAL, UNKNOWN, CONTROL, BYTE = 1, 2, 3, 6
_BYTE_PIECE = re.compile(r"^<0x[0-9A-F]{2}>$")


def _numpy(value):
    if hasattr(value, "detach"):
        value = value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def _first(value):
    return value[0] if isinstance(value, (list, tuple)) else value


def _check(config):
    if config.get("encoder_hidden_act", "gelu") != "gelu":
        raise ValueError(f"encoder activation {config['encoder_hidden_act']!r}: only gelu is supported")
    if config.get("decoder_hidden_act", "silu") != "silu":
        raise ValueError(f"decoder activation {config['decoder_hidden_act']!r}: only silu is supported")
    if not config.get("tie_word_embeddings", True):
        raise ValueError("untied output head: the model file has no separate head")
    if config.get("attention_bias", False):
        raise ValueError("attention biases are not supported")
    if config.get("decoder_start_token_id") is None:
        raise ValueError("decoder_start_token_id is not set")


def _layer_order(named, prefix, parts):
    n = len({int(k.split(".")[2]) for k in named if k.startswith(prefix + ".blocks.")})
    return [f"{prefix}.blocks.{i}.{p}" for i in range(n) for p in parts], n


ENC_BLOCK = ["norm_attn.weight", "norm_ffn.weight", "attn.q.weight", "attn.k.weight", "attn.v.weight",
             "attn.out.weight", "ffn.fc1.weight", "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias"]
DEC_BLOCK = ["norm_self.weight", "norm_cross.weight", "norm_ffn.weight"] + [
    f"{g}.{r}.weight" for g in ("self_attn", "cross_attn") for r in ("q", "k", "v", "out")] + [
    "ffn.fc1.weight", "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias"]
STEM = ["enc.conv.0.weight", "enc.conv.1.weight", "enc.conv.1.bias", "enc.conv.2.weight", "enc.conv.2.bias",
        "enc.conv.norm.weight", "enc.conv.norm.bias", "enc.final_norm.weight"]


def tensors_of(state):
    """Our tensors in the order of tools/models/moonshine.py, and the layer counts."""
    head = state.get("proj_out.weight")
    if head is not None and not np.array_equal(_numpy(head), _numpy(state["model.decoder.embed_tokens.weight"])):
        raise ValueError("proj_out.weight differs from the token embedding: the head is not tied")
    named = {k: _numpy(v) for k, v in NAMES.rename(state).items()}
    enc_order, n_enc = _layer_order(named, "enc", ENC_BLOCK)
    dec_order, n_dec = _layer_order(named, "dec", DEC_BLOCK)
    order = STEM + enc_order + ["dec.token_embd.weight", "dec.final_norm.weight"] + dec_order
    require(named, order)
    if len(order) != len(named):
        raise ValueError("tensors outside the layers' numbering: " + ", ".join(sorted(set(named) - set(order))[:20]))
    return [(name, named[name]) for name in order], n_enc, n_dec


def token_list(model_dir, n_pieces, bos, eos):
    """Pieces and types from tokenizer.json; ids the vocabulary leaves empty get control placeholders."""
    with open(os.path.join(model_dir, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    vocab = tok["model"]["vocab"]
    pieces = [None] * n_pieces
    entries = list(vocab.items() if isinstance(vocab, dict) else ((p, i) for i, (p, _) in enumerate(vocab)))
    entries += [(a["content"], a["id"]) for a in tok.get("added_tokens", [])]
    for piece, index in entries:
        if index >= n_pieces:
            raise ValueError(f"the model has {n_pieces} tokens, fewer than the tokenizer's id {index}")
        pieces[index] = piece
    special = {a["id"] for a in tok.get("added_tokens", []) if a.get("special")}
    unk_piece = tok["model"].get("unk_token", "<unk>")
    unk = next((i for i, p in enumerate(pieces) if p == unk_piece), 0)
    types = []
    for i, piece in enumerate(pieces):
        if piece is None:
            pieces[i] = f"<placeholder_{i}>"
            types.append(CONTROL)
        elif i == unk:
            types.append(UNKNOWN)
        elif i in (bos, eos) or i in special:
            types.append(CONTROL)
        elif _BYTE_PIECE.match(piece):
            types.append(BYTE)
        else:
            types.append(NORMAL)
    return pieces, types, unk


def convert(state, config, out_path, weight_type="f32", model_dir=None, variant=None):
    _check(config)
    tensors, n_enc, n_dec = tensors_of(state)
    shapes = dict((name, value.shape) for name, value in tensors)
    d = shapes["enc.conv.0.weight"][0]
    channels = [shapes[f"enc.conv.{i}.weight"][0] for i in range(3)]
    kernels = [shapes[f"enc.conv.{i}.weight"][2] for i in range(3)]
    vocab = shapes["dec.token_embd.weight"][0]
    enc_heads = config["encoder_num_attention_heads"]
    dec_heads = config["decoder_num_attention_heads"]
    rope = config.get("rope_parameters") or {}
    bos, eos = _first(config["bos_token_id"]), _first(config["eos_token_id"])
    pad = config.get("pad_token_id")
    pieces, types, unk = token_list(model_dir, vocab, bos, eos)

    w = ModelWriter(out_path, "moonshine", weight_type)
    w.string_array("general.languages", ["en"])
    w.string("stt.variant", variant or os.path.basename(config.get("_name_or_path") or "") or "moonshine")
    p = "stt.moonshine."
    w.u32(p + "encoder.n_layers", n_enc)
    w.u32(p + "encoder.d_model", d)
    w.u32(p + "encoder.n_heads", enc_heads)
    w.u32(p + "encoder.n_kv_heads", config.get("encoder_num_key_value_heads") or enc_heads)
    w.u32(p + "encoder.ffn_dim", shapes["enc.blocks.0.ffn.fc1.weight"][0])
    w.string(p + "encoder.activation", "gelu")
    w.u32(p + "decoder.n_layers", n_dec)
    w.u32(p + "decoder.d_model", d)
    w.u32(p + "decoder.n_heads", dec_heads)
    w.u32(p + "decoder.n_kv_heads", config.get("decoder_num_key_value_heads") or dec_heads)
    w.u32(p + "decoder.ffn_dim", shapes["dec.blocks.0.ffn.fc1.weight"][0] // 2)
    w.string(p + "decoder.activation", "silu")
    w.u32(p + "decoder.vocab_size", vocab)
    w.u32(p + "decoder.max_position_embeddings", config["max_position_embeddings"])
    w.boolean(p + "decoder.tie_word_embeddings", True)
    w.u32(p + "bos_token_id", bos)
    w.u32(p + "eos_token_id", eos)
    w.u32(p + "pad_token_id", eos if pad is None else pad)  # no padding piece: end-of-stream stands in
    w.u32(p + "decoder_start_token_id", config["decoder_start_token_id"])
    w.f32(p + "partial_rotary_factor", rope.get("partial_rotary_factor", 0.9))
    w.f32(p + "rope_theta", rope.get("rope_theta", 10000.0))
    w.boolean(p + "attention_bias", False)
    if config.get("pad_head_dim_to_multiple_of"):
        w.u32(p + "pad_head_dim_to_multiple_of", config["pad_head_dim_to_multiple_of"])
    for key, values in (("channels", channels), ("kernel_sizes", kernels), ("strides", STEM_STRIDES)):
        # UINT32 lists, as the ONNX converter writes them.
        w.writer.add_key_value(p + "conv_stem." + key, [int(v) for v in values], gguf.GGUFValueType.ARRAY,
                               sub_type=gguf.GGUFValueType.UINT32)
    w.u32(p + "conv_stem.groupnorm_num_groups", 1)
    w.f32(p + "conv_stem.groupnorm_eps", GROUPNORM_EPS)
    w.string("stt.frontend.type", "raw")
    w.u32("stt.frontend.sample_rate", 16000)
    w.boolean("stt.capability.lang_detect", False)
    w.boolean("stt.capability.translate", False)
    w.boolean("stt.capability.timestamps", False)
    w.tokens(pieces, types, model="bpe")
    w.u32("tokenizer.ggml.unknown_token_id", unk)
    w.u32("tokenizer.ggml.bos_token_id", bos)
    w.u32("tokenizer.ggml.eos_token_id", eos)
    for name, value in tensors:
        kind = "conv" if name.startswith("enc.conv.") and value.ndim == 3 else None
        w.tensor(name, value, kind)
    w.close()


def _load_dir(model_dir):
    from safetensors.torch import load_file  # reads BF16 checkpoints too

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    return load_file(os.path.join(model_dir, "model.safetensors")), config


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    args = ap.parse_args()
    state, config = _load_dir(args.model_dir)
    convert(state, config, args.out, args.type, model_dir=args.model_dir)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
