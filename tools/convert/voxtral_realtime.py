"""Voxtral realtime (causal encoder, projector, time-conditioned Mistral decoder) from a transformers
checkpoint to our GGUF.

    python tools/convert/voxtral_realtime.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is what `save_pretrained` writes for VoxtralRealtimeForConditionalGeneration: config.json and
model.safetensors (or its shards and index), with the vocabulary (tokenizer.json, a byte-level BPE, or
Mistral's tekken.json as the maker publishes it) and the feature extractor's settings
(preprocessor_config.json, or processor_config.json as the maker publishes them) beside them. `convert()`
takes the same as a state dict, a config dict, the tokenizer as a `tokenizers.Tokenizer` or as (pieces,
types, merges), and the extractor's settings and filterbank, for tests.

The time embedding's inverse frequencies are a non-persistent buffer in the checkpoint; they are computed
here the way the model computes them (theta 10000) and stored as "dec.time_embed.inv_freq".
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
from qwen3_asr import load_state  # noqa: E402
from voxtral import from_saved, vocabulary as read_vocabulary  # noqa: E402

ENC = "model.audio_tower."
DEC = "model.language_model."
RULES = [
    (ENC + "embedder.conv1.weight", "enc.conv.0.weight"), (ENC + "embedder.conv1.bias", "enc.conv.0.bias"),
    (ENC + "embedder.conv2.weight", "enc.conv.1.weight"), (ENC + "embedder.conv2.bias", "enc.conv.1.bias"),
    (ENC + "norm.weight", "enc.final_norm.weight"),
    ("model.multi_modal_projector.linear_1.weight", "proj.linear_1.weight"),
    ("model.multi_modal_projector.linear_2.weight", "proj.linear_2.weight"),
    (DEC + "embed_tokens.weight", "dec.token_embd.weight"),
    (DEC + "norm.weight", "dec.output_norm.weight"),
]
ENC_LAYER = [("self_attn_layer_norm.weight", "norm_attn.weight"),
             ("self_attn.q_proj.weight", "attn.q.weight"), ("self_attn.q_proj.bias", "attn.q.bias"),
             ("self_attn.k_proj.weight", "attn.k.weight"),
             ("self_attn.v_proj.weight", "attn.v.weight"), ("self_attn.v_proj.bias", "attn.v.bias"),
             ("self_attn.o_proj.weight", "attn.out.weight"), ("self_attn.o_proj.bias", "attn.out.bias"),
             ("final_layer_norm.weight", "norm_ffn.weight"),
             ("mlp.gate_proj.weight", "ffn.gate.weight"), ("mlp.up_proj.weight", "ffn.up.weight"),
             ("mlp.down_proj.weight", "ffn.down.weight"), ("mlp.down_proj.bias", "ffn.down.bias")]
for src, dst in ENC_LAYER:
    RULES.append((f"{ENC}layers.{{i}}.{src}", f"enc.blocks.{{i}}.{dst}"))
DEC_LAYER = [("input_layernorm", "norm_attn"), ("post_attention_layernorm", "norm_ffn"),
             ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"), ("self_attn.v_proj", "attn.v"),
             ("self_attn.o_proj", "attn.o"), ("mlp.gate_proj", "ffn.gate"), ("mlp.up_proj", "ffn.up"),
             ("mlp.down_proj", "ffn.down"), ("ada_rms_norm.linear1", "ada.linear_1"),
             ("ada_rms_norm.linear2", "ada.linear_2")]
for src, dst in DEC_LAYER:
    RULES.append((f"{DEC}layers.{{i}}.{src}.weight", f"dec.blocks.{{i}}.{dst}.weight"))
# The output head is tied to the token embedding.
IGNORE = ["lm_head.weight"]

TIME_THETA = 10000.0
ADA_HIDDEN = 32
FRONTEND_DEFAULTS = dict(sampling_rate=16000, hop_length=160, n_fft=400, win_length=400, global_log_mel_max=1.5)
CONTROL = ("<s>", "</s>", "<unk>", "<pad>")


def _numpy(value):
    if hasattr(value, "detach"):
        return value.detach().cpu().float().numpy()
    return np.asarray(value)


def _kind(name, value):
    if name in ("enc.conv.0.weight", "enc.conv.1.weight"):
        return "conv"
    return "vector" if value.ndim < 2 else "matrix"


def _rope_theta(sub, default):
    if "rope_theta" in sub:
        return float(sub["rope_theta"])
    params = sub.get("rope_parameters") or {}
    if params.get("rope_type", "default") != "default":
        raise ValueError(f"rope type {params['rope_type']!r}: only the default rotary positions")
    return float(params.get("rope_theta", default))


def _check(config):
    audio, text = config["audio_config"], config["text_config"]
    if audio.get("hidden_act", "silu") not in ("silu", "swish"):
        raise ValueError(f"encoder activation {audio['hidden_act']!r}: only silu and swish")
    if text.get("hidden_act", "silu") not in ("silu", "swish"):
        raise ValueError(f"decoder activation {text['hidden_act']!r}: only silu and swish")
    if config.get("projector_hidden_act", "gelu") != "gelu":
        raise ValueError(f"projector activation {config['projector_hidden_act']!r}: only gelu")
    if not config.get("tie_word_embeddings", True) or not text.get("tie_word_embeddings", True):
        raise ValueError("the output head must be tied to the token embedding")


def inv_freq(dim, theta=TIME_THETA):
    """The time embedding's frequencies exp(-ln(theta) i / (dim / 2)): the exponent in float32 as the model
    computes it, its exponential rounded from float64 (torch's float32 exp is not correctly rounded, and
    differs from this in the last place of a few values)."""
    half = dim // 2
    exponent = np.float32(-math.log(theta)) * np.arange(half, dtype=np.float32) / np.float32(half)
    return np.array([math.exp(float(x)) for x in exponent], dtype=np.float32)


def tensors_of(state, config):
    named = {k: _numpy(v) for k, v in NameMap(RULES, IGNORE).rename(state).items()}
    require(named, ["dec.token_embd.weight", "enc.conv.0.weight", "proj.linear_1.weight"])
    named["dec.time_embed.inv_freq"] = inv_freq(config["text_config"]["hidden_size"])
    return named


def _pieces(tokenizer):
    model = json.loads(tokenizer.to_str())
    vocab = dict(model["model"]["vocab"])
    for added in model.get("added_tokens", []):
        vocab[added["content"]] = added["id"]
    pieces = [None] * (max(vocab.values()) + 1)
    for piece, i in vocab.items():
        pieces[i] = piece
    if any(p is None for p in pieces):
        raise ValueError("the tokenizer's ids have gaps")
    merges = [m if isinstance(m, str) else " ".join(m) for m in model["model"]["merges"]]
    specials = {a["content"] for a in model.get("added_tokens", []) if a.get("special")}
    types = [3 if p in specials or p in CONTROL else 1 for p in pieces]
    return pieces, types, merges


def convert(state, config, out_path, weight_type="f32", tokenizer=None, frontend=None, filterbank=None,
            variant=None, pad_id=32, vocabulary=None):
    _check(config)
    audio, text = config["audio_config"], config["text_config"]
    tensors = tensors_of(state, config)
    front = dict(FRONTEND_DEFAULTS, **(frontend or {}))
    pieces, types, merges = vocabulary or _pieces(tokenizer)
    if len(pieces) != int(text["vocab_size"]):
        raise ValueError(f"{len(pieces)} tokenizer pieces, the decoder {text['vocab_size']} rows")
    if not 0 <= pad_id < len(pieces):
        raise ValueError(f"streaming pad id {pad_id} outside the vocabulary")
    ada = tensors["dec.blocks.0.ada.linear_1.weight"].shape[0]

    w = ModelWriter(out_path, "voxtral_realtime", weight_type)
    w.string("stt.variant", variant or "voxtral-mini-4b-realtime-2602")
    w.writer.add_string("tokenizer.ggml.model", "gpt2")
    w.writer.add_string("tokenizer.ggml.pre", "tekken")
    w.writer.add_token_list(pieces)
    w.writer.add_token_types(types)
    w.writer.add_token_merges(merges)
    w.u32("tokenizer.ggml.bos_token_id", text.get("bos_token_id", 1))
    w.u32("tokenizer.ggml.eos_token_id", text.get("eos_token_id", 2))

    e = "stt.voxtral_realtime.encoder."
    d_model = audio["hidden_size"]
    heads = audio["num_attention_heads"]
    for key, value in (("n_layers", audio["num_hidden_layers"]), ("d_model", d_model), ("n_heads", heads),
                       ("n_kv_heads", audio.get("num_key_value_heads") or heads),
                       ("head_dim", audio.get("head_dim") or d_model // heads),
                       ("ffn_dim", audio["intermediate_size"]), ("num_mel_bins", audio["num_mel_bins"]),
                       ("max_position_embeddings", audio["max_position_embeddings"]),
                       ("sliding_window", audio["sliding_window"])):
        w.u32(e + key, value)
    w.f32(e + "rope_theta", _rope_theta(audio, 10000.0))
    w.f32(e + "rms_norm_eps", audio.get("rms_norm_eps", 1e-5))
    w.string(e + "hidden_act", audio.get("hidden_act", "silu"))
    p = "stt.voxtral_realtime.projector."
    downsample = config.get("downsample_factor", 4)
    w.u32(p + "downsample_factor", downsample)
    w.u32(p + "input_dim", d_model * downsample)
    w.string(p + "hidden_act", config.get("projector_hidden_act", "gelu"))
    w.u32(p + "audio_length_per_tok", config.get("audio_length_per_tok", 8))
    dec = "stt.voxtral_realtime.decoder."
    heads = text["num_attention_heads"]
    for key, value in (("n_layers", text["num_hidden_layers"]), ("hidden_size", text["hidden_size"]),
                       ("intermediate_size", text["intermediate_size"]), ("n_heads", heads),
                       ("n_kv_heads", text.get("num_key_value_heads") or heads),
                       ("head_dim", text.get("head_dim") or text["hidden_size"] // heads),
                       ("sliding_window", text.get("sliding_window") or text["max_position_embeddings"]),
                       ("max_position_embeddings", text["max_position_embeddings"]),
                       ("vocab_size", text["vocab_size"])):
        w.u32(dec + key, value)
    w.string(dec + "hidden_act", text.get("hidden_act", "silu"))
    w.f32(dec + "rms_norm_eps", text.get("rms_norm_eps", 1e-5))
    w.f32(dec + "rope_theta", _rope_theta(text, 1e6))
    w.boolean(dec + "tie_word_embeddings", True)
    t = "stt.voxtral_realtime.time."
    w.u32(t + "default_num_delay_tokens", config.get("default_num_delay_tokens", 6))
    w.f32(t + "embed_theta", TIME_THETA)
    w.u32(t + "embed_dim", text["hidden_size"])
    w.u32(t + "ada_hidden", ada)
    w.u32("stt.voxtral_realtime.streaming_pad_token_id", pad_id)

    rate, hop, n_fft, win = front["sampling_rate"], front["hop_length"], front["n_fft"], front["win_length"]
    w.string("stt.frontend.type", "mel")
    w.u32("stt.frontend.num_mels", audio["num_mel_bins"])
    w.u32("stt.frontend.sample_rate", rate)
    w.u32("stt.frontend.n_fft", n_fft)
    w.u32("stt.frontend.win_length", win)
    w.u32("stt.frontend.hop_length", hop)
    w.string("stt.frontend.window", "hann_periodic")
    # log10, floored at 8 below a fixed ceiling, then (x + 4) / 4; the last STFT frame is dropped.
    w.string("stt.frontend.normalize", "global")
    w.f32("stt.frontend.global_log_mel_max", front["global_log_mel_max"])
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", rate / 2)
    w.string("stt.frontend.pad_mode", "reflect")
    w.string("stt.frontend.mel_norm", "slaney")
    w.boolean("stt.frontend.center", True)
    if filterbank is not None:
        bank = np.asarray(filterbank, dtype=np.float64)
        if bank.shape == (n_fft // 2 + 1, audio["num_mel_bins"]):
            bank = bank.T  # the extractor keeps it frequency-major
        w.tensor("frontend.mel_filterbank", bank, "vector")
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(win) / win)
    w.tensor("frontend.window", window, "vector")
    for name, value in sorted(tensors.items()):
        w.tensor(name, value, _kind(name, value))
    w.close()


def extractor_settings(model_dir):
    """preprocessor_config.json, else the extractor's part of processor_config.json (as the maker publishes)."""
    path = os.path.join(model_dir, "preprocessor_config.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    with open(os.path.join(model_dir, "processor_config.json"), encoding="utf-8") as f:
        return json.load(f)["feature_extractor"]


def _load_dir(model_dir):
    from transformers import VoxtralRealtimeFeatureExtractor

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    state = from_saved(load_state(model_dir))
    fe = VoxtralRealtimeFeatureExtractor(**extractor_settings(model_dir))
    if fe.sampling_rate != 16000 or fe.feature_size != config["audio_config"]["num_mel_bins"]:
        raise ValueError("the feature extractor must give the encoder's mel bands of 16 kHz audio")
    frontend = dict(sampling_rate=fe.sampling_rate, hop_length=fe.hop_length, n_fft=fe.n_fft,
                    win_length=fe.win_length, global_log_mel_max=fe.global_log_mel_max)
    return state, config, read_vocabulary(model_dir, CONTROL), frontend, fe.mel_filters


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    args = ap.parse_args()
    state, config, vocab, frontend, bank = _load_dir(args.model_dir)
    convert(state, config, args.out, args.type, vocabulary=vocab, frontend=frontend, filterbank=bank)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
