"""Streaming Moonshine from a transformers checkpoint to our GGUF.

    python tools/convert/moonshine_streaming.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is what `save_pretrained` writes for MoonshineStreamingForConditionalGeneration: config.json and
model.safetensors, with tokenizer.json beside them when the processor was saved too (placeholder pieces
otherwise). `convert()` takes the same as a state dict and a config dict, for tests.

The encoder's norms carry a unit offset (the layer scales by gamma + 1); the file stores gamma + 1, so every
norm weight of the model file is a plain scale.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402

RULES = [
    ("model.encoder.embedder.comp.log_k", "enc.embedder.comp.log_k"),
    ("model.encoder.embedder.linear.weight", "enc.embedder.linear.weight"),
    ("model.encoder.embedder.conv1.weight", "enc.embedder.conv1.weight"),
    ("model.encoder.embedder.conv1.bias", "enc.embedder.conv1.bias"),
    ("model.encoder.embedder.conv2.weight", "enc.embedder.conv2.weight"),
    ("model.encoder.embedder.conv2.bias", "enc.embedder.conv2.bias"),
    ("model.encoder.final_norm.gamma", "enc.final_norm.weight"),
    ("model.encoder.layers.{i}.input_layernorm.gamma", "enc.blocks.{i}.norm_attn.weight"),
    ("model.encoder.layers.{i}.post_attention_layernorm.gamma", "enc.blocks.{i}.norm_ffn.weight"),
    ("model.encoder.layers.{i}.self_attn.q_proj.weight", "enc.blocks.{i}.attn.q.weight"),
    ("model.encoder.layers.{i}.self_attn.k_proj.weight", "enc.blocks.{i}.attn.k.weight"),
    ("model.encoder.layers.{i}.self_attn.v_proj.weight", "enc.blocks.{i}.attn.v.weight"),
    ("model.encoder.layers.{i}.self_attn.o_proj.weight", "enc.blocks.{i}.attn.out.weight"),
    ("model.encoder.layers.{i}.mlp.fc1.weight", "enc.blocks.{i}.ffn.fc1.weight"),
    ("model.encoder.layers.{i}.mlp.fc1.bias", "enc.blocks.{i}.ffn.fc1.bias"),
    ("model.encoder.layers.{i}.mlp.fc2.weight", "enc.blocks.{i}.ffn.fc2.weight"),
    ("model.encoder.layers.{i}.mlp.fc2.bias", "enc.blocks.{i}.ffn.fc2.bias"),
    ("model.decoder.pos_emb.weight", "adapter.pos_emb.weight"),
    ("model.decoder.proj.weight", "adapter.proj.weight"),
    ("model.decoder.embed_tokens.weight", "dec.token_embd.weight"),
    ("model.decoder.norm.weight", "dec.final_norm.weight"),
    ("proj_out.weight", "dec.lm_head.weight"),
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
# Norms stored as gamma with the layer adding 1.
UNIT_OFFSET = ("enc.final_norm.weight", ".norm_attn.weight", ".norm_ffn.weight")


def _numpy(value):
    if hasattr(value, "detach"):
        value = value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def _first(value):
    return value[0] if isinstance(value, (list, tuple)) else value


def _check(config):
    enc = config["encoder_config"]
    if enc.get("hidden_act", "gelu") != "gelu":
        raise ValueError(f"encoder activation {enc['hidden_act']!r}: only gelu is supported")
    if config.get("hidden_act", "silu") != "silu":
        raise ValueError(f"decoder activation {config['hidden_act']!r}: only silu is supported")
    if config.get("tie_word_embeddings", False):
        raise ValueError("tied output head: the model file carries a separate head")
    if config.get("attention_bias", False) or enc.get("attention_bias", False):
        raise ValueError("attention biases are not supported")
    for name, part in (("encoder", enc), ("decoder", config)):
        heads = part["num_attention_heads"]
        if part.get("num_key_value_heads", heads) != heads:
            raise ValueError(f"{name}: grouped key/value heads are not supported")
    if int(enc.get("sample_rate", 16000)) != 16000:
        raise ValueError("only 16 kHz input is supported")
    if config.get("decoder_start_token_id") is None:
        raise ValueError("decoder_start_token_id is not set")


def tensors_of(state, config):
    """Our tensor names and float32 arrays for a transformers streaming Moonshine state dict."""
    named = {k: _numpy(v) for k, v in NameMap(RULES).rename(state).items()}
    require(named, ["enc.embedder.comp.log_k", "dec.lm_head.weight", "adapter.pos_emb.weight"])
    named["enc.embedder.comp.log_k"] = named["enc.embedder.comp.log_k"].reshape(1)
    for name in named:
        if name.startswith("enc.") and name.endswith(UNIT_OFFSET):
            named[name] = named[name] + 1.0
    return named


def _pieces(model_dir, n_pieces):
    """Pieces and types from tokenizer.json; placeholders where the processor was not saved."""
    path = os.path.join(model_dir, "tokenizer.json") if model_dir else None
    if path is None or not os.path.exists(path):
        pieces = ["<unk>", "<s>", "</s>"] + [f"<tok{i}>" for i in range(3, n_pieces)]
        return pieces[:n_pieces], [2, 3, 3] + [1] * (n_pieces - 3)
    with open(path, encoding="utf-8") as f:
        tok = json.load(f)
    vocab = tok["model"]["vocab"]
    pieces = [None] * n_pieces
    for piece, index in (vocab.items() if isinstance(vocab, dict) else ((p, i) for i, (p, _) in enumerate(vocab))):
        if index < n_pieces:
            pieces[index] = piece
    for added in tok.get("added_tokens", []):
        if added["id"] < n_pieces:
            pieces[added["id"]] = added["content"]
    missing = [i for i, p in enumerate(pieces) if p is None]
    if missing:
        raise ValueError(f"tokenizer.json has no piece for ids {missing[:10]}")
    special = {t["content"] for t in tok.get("added_tokens", []) if t.get("special")}
    unk = tok["model"].get("unk_token", "<unk>")
    return pieces, [2 if p == unk else 3 if p in special else 1 for p in pieces]


def convert(state, config, out_path, weight_type="f32", model_dir=None, pieces=None, variant=None):
    _check(config)
    enc = config["encoder_config"]
    tensors = tensors_of(state, config)
    # Configs saved before transformers 5 keep the rotary settings at the top level.
    rope = {k: config[k] for k in ("partial_rotary_factor", "rope_theta") if config.get(k) is not None}
    rope.update(config.get("rope_parameters") or {})
    enc_d, dec_d = int(enc["hidden_size"]), int(config["hidden_size"])
    has_proj = "adapter.proj.weight" in tensors
    if has_proj != (enc_d != dec_d):
        raise ValueError("the adapter projection exists exactly when the encoder and decoder widths differ")
    frame_len = int(round(int(enc.get("sample_rate", 16000)) * float(enc.get("frame_ms", 5.0)) / 1000.0))
    vocab = int(config["vocab_size"])

    w = ModelWriter(out_path, "moonshine_streaming", weight_type)
    w.string("stt.variant", variant or os.path.basename(config.get("_name_or_path") or "") or "moonshine-streaming")
    if pieces is None:
        pieces, types = _pieces(model_dir, vocab)
    else:
        types = [2 if p == "<unk>" else 1 for p in pieces]
    w.tokens(pieces, types, model="bpe")
    p = "stt.moonshine_streaming."
    for key, value in (("n_layers", enc["num_hidden_layers"]), ("d_model", enc_d),
                       ("n_heads", enc["num_attention_heads"]),
                       ("n_kv_heads", enc.get("num_key_value_heads", enc["num_attention_heads"])),
                       ("head_dim", enc.get("head_dim") or enc_d // enc["num_attention_heads"]),
                       ("ffn_dim", enc["intermediate_size"]), ("frame_len", frame_len)):
        w.u32(p + "encoder." + key, value)
    w.string(p + "encoder.activation", enc.get("hidden_act", "gelu"))
    w.f32(p + "encoder.frame_ms", enc.get("frame_ms", 5.0))
    windows = [int(x) for pair in enc["sliding_windows"] for x in pair]
    w.writer.add_array(p + "encoder.sliding_windows", windows)
    heads = config["num_attention_heads"]
    for key, value in (("n_layers", config["num_hidden_layers"]), ("d_model", dec_d), ("n_heads", heads),
                       ("n_kv_heads", config.get("num_key_value_heads", heads)),
                       ("head_dim", config.get("head_dim") or dec_d // heads),
                       ("ffn_dim", config["intermediate_size"]), ("vocab_size", vocab),
                       ("max_position_embeddings", config["max_position_embeddings"])):
        w.u32(p + "decoder." + key, value)
    w.string(p + "decoder.activation", config.get("hidden_act", "silu"))
    w.boolean(p + "decoder.tie_word_embeddings", False)
    for key in ("bos_token_id", "eos_token_id", "pad_token_id", "decoder_start_token_id"):
        w.u32(p + key, _first(config[key]))
    w.f32(p + "partial_rotary_factor", rope.get("partial_rotary_factor", 0.8))
    w.f32(p + "rope_theta", rope.get("rope_theta", 10000.0))
    w.boolean(p + "attention_bias", False)
    w.u32(p + "pad_head_dim_to_multiple_of", config.get("pad_head_dim_to_multiple_of") or 0)
    w.u32(p + "encoder_hidden_size", enc_d)
    w.boolean(p + "adapter_has_proj", has_proj)
    w.string("stt.frontend.type", "raw")
    w.u32("stt.frontend.sample_rate", 16000)
    w.boolean("stt.capability.streaming", True)

    for name, value in tensors.items():
        kind = "conv" if name.startswith("enc.embedder.conv") and value.ndim == 3 else None
        w.tensor(name, value, kind)
    w.close()


def _load_dir(model_dir):
    from safetensors.numpy import load_file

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
