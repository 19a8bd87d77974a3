"""Granite Speech (conformer encoder, windowed Q-Former projector, Granite decoder) from a transformers
checkpoint to our GGUF.

    python tools/convert/granite_speech.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0] [--variant NAME]
        [--word-timestamps] [--speaker-diarization] [--vocabulary] [--transcript-prefix]

MODEL_DIR is what `save_pretrained` writes for GraniteSpeechForConditionalGeneration or
GraniteSpeechPlusForConditionalGeneration: config.json and model.safetensors (or its index and shards;
BF16 too), with tokenizer.json and tokenizer_config.json or chat_template.jinja (its chat template) beside
them. The tensors may carry the names the checkpoints are published with (`encoder.`, `projector.`,
`language_model.`) or the modules' own. `convert()` takes the same as a state dict, a config dict and a
`tokenizers` JSON string, for tests. Keys and values of the attention are stacked into
one tensor, as the source stores them; the Q-Former's input LayerNorm becomes proj.qformer.final_norm.
The projector repeats its three learned queries for every window, so a model whose window holds another
number of queries is refused, and so is a LoRA adapter, which this file has no place for.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402

ENC = "model.encoder."
PRJ = "model.projector."
LM = "model.language_model."
RULES = [
    (ENC + "input_linear.{w}", "enc.input_linear.{w}"),
    (ENC + "out.{w}", "enc.ctc_proj.{w}"),
    (ENC + "out_mid.{w}", "enc.ctc_bypass.{w}"),
    (PRJ + "query", "proj.query"),
    (PRJ + "linear.{w}", "proj.linear.{w}"),
    (PRJ + "qformer.layernorm.{w}", "proj.qformer.final_norm.{w}"),
    (LM + "embed_tokens.weight", "dec.token_embd.weight"),
    (LM + "norm.weight", "dec.output_norm.weight"),
    ("lm_head.weight", "dec.output.weight"),
]
BLOCK = [
    ("ff1.pre_norm", "norm_ff1"), ("ff1.up_proj", "ff1.up"), ("ff1.down_proj", "ff1.down"),
    ("attn.pre_norm", "norm_attn"), ("attn.to_q", "attn.q"), ("attn.to_kv", "attn.kv"), ("attn.to_out", "attn.out"),
    ("attn.rel_pos_emb", "attn.rel_pos_emb"), ("conv.norm", "norm_conv"), ("conv.up_conv", "conv.pointwise1"),
    ("conv.depth_conv.conv", "conv.depthwise"), ("conv.batch_norm", "conv.bn"), ("conv.down_conv", "conv.pointwise2"),
    ("ff2.pre_norm", "norm_ff2"), ("ff2.up_proj", "ff2.up"), ("ff2.down_proj", "ff2.down"),
    ("post_norm", "norm_post"),
]
QFORMER = [
    ("attention.attention.query", "self_attn.q"), ("attention.attention.key", "self_attn.k"),
    ("attention.attention.value", "self_attn.v"), ("attention.output.dense", "self_attn.out"),
    ("attention.output.LayerNorm", "norm_self_attn"), ("crossattention.attention.query", "cross_attn.q"),
    ("crossattention.attention.key", "cross_attn.k"), ("crossattention.attention.value", "cross_attn.v"),
    ("crossattention.output.dense", "cross_attn.out"), ("crossattention.output.LayerNorm", "norm_cross_attn"),
    ("intermediate_query.dense", "ffn.up"), ("output_query.dense", "ffn.down"), ("output_query.LayerNorm", "norm_ffn"),
]
DECODER = [
    ("input_layernorm", "norm_attn"), ("post_attention_layernorm", "norm_ffn"), ("self_attn.q_proj", "attn.q"),
    ("self_attn.k_proj", "attn.k"), ("self_attn.v_proj", "attn.v"), ("self_attn.o_proj", "attn.o"),
    ("mlp.gate_proj", "ffn.gate"), ("mlp.up_proj", "ffn.up"), ("mlp.down_proj", "ffn.down"),
]
for src, dst in BLOCK:
    RULES.append((ENC + f"layers.{{i}}.{src}.{{w}}", f"enc.blocks.{{i}}.{dst}.{{w}}"))
for src, dst in QFORMER:
    RULES.append((PRJ + f"qformer.encoder.layer.{{i}}.{src}.{{w}}", f"proj.qformer.blocks.{{i}}.{dst}.{{w}}"))
for src, dst in DECODER:
    RULES.append((LM + f"layers.{{i}}.{src}.weight", f"dec.blocks.{{i}}.{dst}.weight"))
# The text tokens' own feed-forward of each Q-Former layer never runs: every token is a query.
IGNORED = [ENC + "layers.{i}.conv.batch_norm.num_batches_tracked", ENC + "attention_dists",
           PRJ + "qformer.encoder.layer.{i}.intermediate.dense.{w}", PRJ + "qformer.encoder.layer.{i}.output.dense.{w}",
           PRJ + "qformer.encoder.layer.{i}.output.LayerNorm.{w}"]

# save_pretrained writes the checkpoint names IBM publishes (transformers maps them onto its modules when
# loading); a state dict of the modules' own names is read as it is.
SAVED_PREFIXES = [("language_model.lm_head.", "lm_head."), ("language_model.model.", LM), ("encoder.", ENC),
                  ("projector.", PRJ)]

# Leaves {w} stand for; NameMap knows only numbered placeholders, so expand them here.
LEAVES = ("weight", "bias", "running_mean", "running_var")


def _expand(rules):
    out = []
    for rule in rules:
        src, dst = rule if isinstance(rule, tuple) else (rule, rule)
        if "{w}" in src:
            out += [(src.replace("{w}", leaf), dst.replace("{w}", leaf)) for leaf in LEAVES]
        else:
            out.append((src, dst))
    return out


def _module_names(state):
    out = {}
    for name, value in state.items():
        for saved, module in SAVED_PREFIXES:
            if name.startswith(saved):
                name = module + name[len(saved):]
                break
        if name in out:
            raise ValueError(f"two source tensors map to {name!r}")
        out[name] = value
    return out


def _numpy(v):
    if hasattr(v, "detach"):
        v = v.detach().cpu().float().numpy()
    return np.asarray(v, dtype=np.float32)


def _kind(name, value):
    if name.endswith(".weight") and (".conv.pointwise" in name or ".conv.depthwise" in name):
        return "conv"
    return "vector" if value.ndim < 2 or name.startswith("frontend.") else "matrix"


def _rope_theta(text):
    rope = text.get("rope_parameters") or {}
    return float(rope.get("rope_theta", text.get("rope_theta", 10000.0)))


def _check(config):
    enc, prj, text = config["encoder_config"], config["projector_config"], config["text_config"]
    window, rate = int(config["window_size"]), int(config["downsample_rate"])
    if rate < 1 or window // rate != 3:
        raise ValueError(f"window_size {window} / downsample_rate {rate} must give the 3 learned queries")
    if config.get("has_lora_adapter") and config.get("_lora_present"):
        raise ValueError("a LoRA adapter is not part of this model file; merge it first")
    if prj.get("hidden_act", "gelu") != "gelu":
        raise ValueError("the projector's activation must be gelu")
    if prj.get("position_embedding_type", "absolute") != "absolute":
        raise ValueError("the projector's position embedding must be absolute")
    # A block whose number the frequency does not divide has no cross-attention; the model file gives each one.
    frequency, blocks = int(prj.get("cross_attention_frequency", 1)), int(prj["num_hidden_layers"])
    if frequency < 1 or (frequency > 1 and blocks > 1):
        raise ValueError(f"cross_attention_frequency {frequency} leaves projector blocks without cross-attention; "
                         "the model file gives each block one")
    if text.get("hidden_act", "silu") not in ("silu", "swish"):
        raise ValueError("the decoder's activation must be silu")
    if enc.get("dim_head") and enc["dim_head"] * enc["num_heads"] != enc["hidden_dim"]:
        raise ValueError("encoder heads times head width must equal its width")


def _tokenizer(tokenizer_json):
    t = json.loads(tokenizer_json)
    vocab = dict(t["model"]["vocab"])
    specials = set()
    for added in t.get("added_tokens", []):
        vocab[added["content"]] = added["id"]
        if added.get("special"):
            specials.add(added["content"])
    pieces = [None] * (max(vocab.values()) + 1)
    for piece, i in vocab.items():
        pieces[i] = piece
    if any(p is None for p in pieces):
        raise ValueError("the tokenizer's ids have gaps")
    merges = [m if isinstance(m, str) else " ".join(m) for m in t["model"]["merges"]]
    types = [3 if p in specials else 1 for p in pieces]
    return pieces, types, merges


def convert(state, config, out_path, tokenizer_json, weight_type="f32", chat_template="", variant="granite-speech",
            capabilities=()):
    _check(config)
    enc, prj, text = config["encoder_config"], config["projector_config"], config["text_config"]
    tied = bool(text.get("tie_word_embeddings", config.get("tie_word_embeddings", True)))
    ignored = IGNORED + (["lm_head.weight"] if tied else [])
    ignore = [src for src, _ in _expand(ignored)]
    tensors = {k: _numpy(v) for k, v in NameMap(_expand(RULES), ignore).rename(_module_names(state)).items()}
    require(tensors, ["enc.input_linear.weight", "proj.query", "dec.token_embd.weight"]
            + ([] if tied else ["dec.output.weight"]))
    pieces, types, merges = _tokenizer(tokenizer_json)
    if len(pieces) != int(text["vocab_size"]):
        raise ValueError(f"{len(pieces)} tokenizer pieces, the decoder {text['vocab_size']}")

    w = ModelWriter(out_path, "granite_speech", weight_type)
    w.string("stt.variant", variant)
    w.writer.add_string("tokenizer.ggml.model", "gpt2")
    w.writer.add_string("tokenizer.ggml.pre", "granite")
    w.writer.add_token_list(pieces)
    w.writer.add_token_types(types)
    w.writer.add_token_merges(merges)
    w.u32("tokenizer.ggml.eos_token_id", pieces.index("<|end_of_text|>"))
    if chat_template:
        w.string("tokenizer.chat_template", chat_template)
    for cap in ("word_timestamps", "speaker_diarization", "vocabulary", "transcript_prefix"):
        w.boolean("stt.capability." + cap, cap in capabilities)

    e = "stt.granite.encoder."
    heads = int(enc["num_heads"])
    for key, value in (("n_layers", enc["num_layers"]), ("hidden", enc["hidden_dim"]), ("n_heads", heads),
                       ("head_dim", enc.get("dim_head") or enc["hidden_dim"] // heads), ("input_dim", enc["input_dim"]),
                       ("output_dim", enc["output_dim"]), ("feedforward_mult", enc["feedforward_mult"]),
                       ("conv_kernel_size", enc["conv_kernel_size"]),
                       ("conv_expansion", enc["conv_expansion_factor"]), ("max_pos_emb", enc["max_pos_emb"]),
                       ("context_size", enc["context_size"])):
        w.u32(e + key, value)
    if enc.get("cat_hidden_layers"):
        w.i32_array(e + "cat_hidden_layers", enc["cat_hidden_layers"])
    p = "stt.granite.projector."
    for key, value in (("n_layers", prj["num_hidden_layers"]), ("hidden", prj["hidden_size"]),
                       ("intermediate", prj["intermediate_size"]), ("n_heads", prj["num_attention_heads"]),
                       ("encoder_hidden_size", prj["encoder_hidden_size"]),
                       ("cross_attn_frequency", prj.get("cross_attention_frequency", 1)),
                       ("max_pos_emb", prj.get("max_position_embeddings", 2048))):
        w.u32(p + key, value)
    w.string(p + "hidden_act", prj.get("hidden_act", "gelu"))
    w.f32(p + "layer_norm_eps", prj.get("layer_norm_eps", 1e-12))
    w.string(p + "position_embedding_type", prj.get("position_embedding_type", "absolute"))
    d = "stt.granite.decoder."
    n_heads = int(text["num_attention_heads"])
    for key, value in (("n_layers", text["num_hidden_layers"]), ("hidden_size", text["hidden_size"]),
                       ("intermediate_size", text["intermediate_size"]), ("n_heads", n_heads),
                       ("n_kv_heads", text.get("num_key_value_heads") or n_heads),
                       ("head_dim", text.get("head_dim") or text["hidden_size"] // n_heads),
                       ("max_position_embeddings", text["max_position_embeddings"]), ("vocab_size", text["vocab_size"])):
        w.u32(d + key, value)
    w.string(d + "hidden_act", text.get("hidden_act", "silu"))
    w.f32(d + "rms_norm_eps", text.get("rms_norm_eps", 1e-6))
    w.f32(d + "rope_theta", _rope_theta(text))
    w.boolean(d + "tie_word_embeddings", tied)
    for key in ("embedding_multiplier", "logits_scaling", "attention_multiplier", "residual_multiplier"):
        w.f32(d + key, text.get(key, 1.0))
    w.u32("stt.granite.audio_token_id", config.get("audio_token_index", config.get("audio_token_id", 0)))
    w.u32("stt.granite.downsample_rate", config["downsample_rate"])
    w.u32("stt.granite.window_size", config["window_size"])

    w.string("stt.frontend.type", "mel")
    w.u32("stt.frontend.num_mels", int(enc["input_dim"]) // 2)
    w.u32("stt.frontend.sample_rate", 16000)
    w.u32("stt.frontend.n_fft", 512)
    w.u32("stt.frontend.win_length", 400)
    w.u32("stt.frontend.hop_length", 160)
    w.string("stt.frontend.window", "hann_periodic")
    w.string("stt.frontend.normalize", "per_utterance")
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", 8000.0)
    w.string("stt.frontend.pad_mode", "reflect")
    w.string("stt.frontend.mel_norm", "htk")
    w.boolean("stt.frontend.center", True)

    for name, value in tensors.items():
        w.tensor(name, value, _kind(name, value))
    w.close()


def _load_dir(model_dir):
    from checkpoint_dir import load_state

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    state = load_state(model_dir)
    with open(os.path.join(model_dir, "tokenizer.json"), encoding="utf-8") as f:
        tokenizer_json = f.read()
    template = ""
    tc = os.path.join(model_dir, "tokenizer_config.json")
    if os.path.exists(tc):
        with open(tc, encoding="utf-8") as f:
            template = json.load(f).get("chat_template", "") or ""
    # Newer tokenizers save their template beside the config.
    jinja = os.path.join(model_dir, "chat_template.jinja")
    if not template and os.path.exists(jinja):
        with open(jinja, encoding="utf-8") as f:
            template = f.read()
    config["_lora_present"] = os.path.exists(os.path.join(model_dir, "adapter_config.json"))
    return state, config, tokenizer_json, template


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    ap.add_argument("--variant", default=None)
    for cap in ("word-timestamps", "speaker-diarization", "vocabulary", "transcript-prefix"):
        ap.add_argument("--" + cap, action="store_true")
    args = ap.parse_args()
    state, config, tokenizer_json, template = _load_dir(args.model_dir)
    caps = [c for c in ("word_timestamps", "speaker_diarization", "vocabulary", "transcript_prefix")
            if getattr(args, c)]
    variant = args.variant or os.path.basename(os.path.normpath(args.model_dir)) or "granite-speech"
    convert(state, config, args.out, tokenizer_json, args.type, template, variant, caps)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
