"""Converts a Granite Speech NAR model (conformer CTC encoder with a BPE-CTC head, windowed Q-Former
projector, Granite language model) into our GGUF model file.

    python tools/convert/granite_speech_nar.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

transformers has no class for the whole model. MODEL_DIR holds config.json (with "encoder_config",
"projector_config" and "text_config") and model.safetensors (or its index and shards; BF16 too) whose tensors carry the prefixes `encoder.`
(transformers' GraniteSpeechCTCEncoder), `bpe_head.` (a Linear from the encoder width to the BPE-CTC
vocabulary), `projector.` (the windowed Q-Former of tools/reference/granite_speech_nar_reference.py) and
`language_model.` (GraniteForCausalLM, tied head), with tokenizer.json beside them. The batch norms are
stored raw (the loader folds them), the feature extractor's HTK filterbank and periodic Hann window as
the front-end tensors. An untied language-model head is refused: the model file reads its logits
through the token embedding.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402

ARCH = "granite_speech_nar"
ENCODER_BLOCK = [
    ("ff1.pre_norm", "norm_ff1"), ("ff1.up_proj", "ff1_up"), ("ff1.down_proj", "ff1_down"),
    ("attn.pre_norm", "norm_attn"), ("attn.to_q", "attn_q"), ("attn.to_kv", "attn_kv"), ("attn.to_out", "attn_out"),
    ("attn.rel_pos_emb", "attn_rel_pos_emb"), ("conv.norm", "norm_conv"), ("conv.up_conv", "conv_pointwise1"),
    ("conv.depth_conv.conv", "conv_depthwise"), ("conv.batch_norm", "conv_bn"), ("conv.down_conv", "conv_pointwise2"),
    ("ff2.pre_norm", "norm_ff2"), ("ff2.up_proj", "ff2_up"), ("ff2.down_proj", "ff2_down"),
    ("post_norm", "norm_post"),
]
LEAVES = ["weight", "bias", "running_mean", "running_var"]
RULES = [(f"encoder.input_linear.{x}", f"enc.input_linear.{x}") for x in ("weight", "bias")]
RULES += [(f"encoder.out.{x}", f"enc.ctc_proj.{x}") for x in ("weight", "bias")]
RULES += [(f"encoder.out_mid.{x}", f"enc.ctc_bypass.{x}") for x in ("weight", "bias")]
RULES += [(f"bpe_head.{x}", f"enc.ctc_bpe.{x}") for x in ("weight", "bias")]
RULES += [(f"encoder.layers.{{i}}.{s}.{x}", f"enc.blocks.{{i}}.{d}.{x}") for s, d in ENCODER_BLOCK for x in LEAVES]
PROJECTOR = ["layer_projector", "out_norm", "out_linear", "layer_norms.{i}"]
RULES += [(f"projector.{s}.{x}", f"prj.{s}.{x}") for s in PROJECTOR for x in ("weight", "bias")]
RULES += [("projector.query", "prj.query"), ("projector.window_positions", "prj.window_positions")]
PROJECTOR_BLOCK = ["norm_attn", "cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o", "norm_ffn", "ffn_fc1",
                   "ffn_fc2"]
RULES += [(f"projector.blocks.{{i}}.{s}.{x}", f"prj.blocks.{{i}}.{s}.{x}") for s in PROJECTOR_BLOCK
          for x in ("weight", "bias")]
DECODER_BLOCK = [("input_layernorm", "norm_attn"), ("post_attention_layernorm", "norm_ffn"),
                 ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"), ("self_attn.v_proj", "attn.v"),
                 ("self_attn.o_proj", "attn.o"), ("mlp.gate_proj", "ffn.gate"), ("mlp.up_proj", "ffn.up"),
                 ("mlp.down_proj", "ffn.down")]
RULES += [("language_model.model.embed_tokens.weight", "dec.token_embd.weight"),
          ("language_model.model.norm.weight", "dec.output_norm.weight")]
RULES += [(f"language_model.model.layers.{{i}}.{s}.weight", f"dec.blocks.{{i}}.{d}.weight") for s, d in DECODER_BLOCK]
IGNORED = ["encoder.layers.{i}.conv.batch_norm.num_batches_tracked", "encoder.attention_dists",
           "language_model.lm_head.weight"]

FRONTEND_DEFAULTS = dict(sampling_rate=16000, n_fft=512, win_length=400, hop_length=160)


def _numpy(value):
    if hasattr(value, "detach"):
        return value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def tensors_of(state, config):
    head = state.get("language_model.lm_head.weight")
    embed = state["language_model.model.embed_tokens.weight"]
    if head is not None and not np.array_equal(_numpy(head), _numpy(embed)):
        raise ValueError("the language-model head is not tied to the token embedding")
    tensors = {name: _numpy(v) for name, v in NameMap(RULES, IGNORED).rename(state).items()}
    enc, text = config["encoder_config"], config["text_config"]
    need = ["enc.input_linear.weight", "enc.ctc_proj.weight", "enc.ctc_bypass.weight", "prj.query",
            "prj.window_positions", "dec.token_embd.weight", "dec.output_norm.weight"]
    need += [f"enc.blocks.{i}.conv_bn.running_var" for i in range(enc["num_layers"])]
    need += [f"dec.blocks.{i}.ffn.down.weight" for i in range(text["num_hidden_layers"])]
    require(tensors, need)
    return tensors


def _kind(name, value):
    if value.ndim < 2 or name.startswith("frontend.") or name in ("prj.query", "prj.window_positions"):
        return "vector"
    if ".conv_" in name:
        return "conv"
    return "matrix"


def frontend_tensors(mel_filters, win_length):
    """The [bins, mels] HTK filterbank stored mel-major, and the periodic Hann window."""
    n = np.arange(win_length, dtype=np.float64)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * n / win_length)
    return {"frontend.mel_filterbank": np.ascontiguousarray(np.asarray(mel_filters, dtype=np.float32).T),
            "frontend.window": window.astype(np.float32)}


def convert(state, config, out_path, pieces, bos_id, eos_id, mel_filters=None, weight_type="f32", frontend=None,
            variant=None, pad_id=0):
    enc, prj, text = config["encoder_config"], config["projector_config"], config["text_config"]
    front = dict(FRONTEND_DEFAULTS, **(frontend or {}))
    if len(pieces) != text["vocab_size"]:
        raise ValueError(f"the tokenizer has {len(pieces)} pieces, the language model {text['vocab_size']}")
    tensors = tensors_of(state, config)
    if mel_filters is not None:
        tensors.update(frontend_tensors(mel_filters, front["win_length"]))
    layer_indices = list(config.get("layer_indices", [-1]))
    bpe = tensors.get("enc.ctc_bpe.weight")

    w = ModelWriter(out_path, ARCH, weight_type)
    if variant:
        w.string("stt.variant", variant)
    w.tokens(pieces)
    w.u32("tokenizer.ggml.bos_token_id", bos_id)
    w.u32("tokenizer.ggml.eos_token_id", eos_id)
    e = "stt.granite_nar.encoder."
    heads = enc["num_heads"]
    w.u32(e + "n_layers", enc["num_layers"])
    w.u32(e + "hidden", enc["hidden_dim"])
    w.u32(e + "n_heads", heads)
    w.u32(e + "head_dim", enc.get("dim_head") or enc["hidden_dim"] // heads)
    w.u32(e + "input_dim", enc["input_dim"])
    w.u32(e + "output_dim", enc["output_dim"])
    w.u32(e + "bpe_output_dim", 0 if bpe is None else bpe.shape[0])
    w.u32(e + "bpe_pool_window", config["bpe_pool_window"])
    w.u32(e + "bpe_blank_id", config.get("bpe_blank_id", 0))
    w.u32(e + "self_cond_layer", enc["num_layers"] // 2)
    w.u32(e + "feedforward_mult", enc["feedforward_mult"])
    w.u32(e + "conv_kernel_size", enc["conv_kernel_size"])
    w.u32(e + "conv_expansion", enc["conv_expansion_factor"])
    w.u32(e + "max_pos_emb", enc["max_pos_emb"])
    w.u32(e + "context_size", enc["context_size"])
    w.i32_array(e + "layer_indices", layer_indices)
    p = "stt.granite_nar.projector."
    w.u32(p + "n_layers", prj["num_layers"])
    w.u32(p + "hidden", prj["hidden_size"])
    w.u32(p + "mlp_ratio", prj["mlp_ratio"])
    w.u32(p + "n_heads", prj["num_heads"])
    w.u32(p + "encoder_dim", prj["encoder_dim"])
    w.u32(p + "num_encoder_layers", len(layer_indices))
    w.u32(p + "block_size", config["window_size"])
    w.u32(p + "downsample_rate", config["downsample_rate"])
    w.u32(p + "llm_dim", text["hidden_size"])
    w.f32(p + "layernorm_eps", prj.get("layer_norm_eps", 1e-6))
    w.boolean(p + "attn_bias", True)
    w.boolean(p + "mlp_bias", True)
    w.boolean("stt.granite_nar.scale_projected_embeddings", True)
    t = "stt.granite_nar.text."
    w.u32(t + "n_layers", text["num_hidden_layers"])
    w.u32(t + "hidden", text["hidden_size"])
    w.u32(t + "intermediate", text["intermediate_size"])
    w.u32(t + "n_heads", text["num_attention_heads"])
    w.u32(t + "n_kv_heads", text.get("num_key_value_heads") or text["num_attention_heads"])
    w.u32(t + "head_dim", text.get("head_dim") or text["hidden_size"] // text["num_attention_heads"])
    w.string(t + "hidden_act", text.get("hidden_act", "silu"))
    w.f32(t + "rms_norm_eps", text.get("rms_norm_eps", 1e-6))
    rope = text.get("rope_parameters") or {}
    w.f32(t + "rope_theta", rope.get("rope_theta", text.get("rope_theta", 10000.0)))
    w.u32(t + "max_position_embeddings", text["max_position_embeddings"])
    w.boolean(t + "tie_word_embeddings", True)
    w.u32(t + "vocab_size", text["vocab_size"])
    w.f32(t + "embedding_multiplier", text.get("embedding_multiplier", 1.0))
    w.f32(t + "logits_scaling", text.get("logits_scaling", 1.0))
    w.f32(t + "attention_multiplier", text.get("attention_multiplier", 1.0))
    w.f32(t + "residual_multiplier", text.get("residual_multiplier", 1.0))
    w.u32(t + "bos_id", bos_id)
    w.u32(t + "eos_id", eos_id)
    w.u32(t + "pad_id", pad_id)
    f = "stt.frontend."
    w.string(f + "type", "log_mel")
    w.u32(f + "sample_rate", front["sampling_rate"])
    w.u32(f + "num_mels", enc["input_dim"] // 2)
    w.u32(f + "n_fft", front["n_fft"])
    w.u32(f + "win_length", front["win_length"])
    w.u32(f + "hop_length", front["hop_length"])
    w.string(f + "window", "hann_periodic")
    w.string(f + "normalize", "per_utterance")
    w.string(f + "pad_mode", "reflect")
    w.string(f + "mel_norm", "htk")
    for name, value in tensors.items():
        w.tensor(name, value, _kind(name, value))
    w.close()


def _load_dir(model_dir):
    from checkpoint_dir import load_state

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    state = load_state(model_dir)
    with open(os.path.join(model_dir, "tokenizer.json"), encoding="utf-8") as f:
        t = json.load(f)
    vocab = t["model"]["vocab"]
    pieces = [v[0] for v in vocab] if isinstance(vocab, list) else sorted(vocab, key=vocab.get)
    text = config["text_config"]
    return state, config, pieces, text.get("bos_token_id", 0), text.get("eos_token_id", 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    args = ap.parse_args()
    state, config, pieces, bos, eos = _load_dir(args.model_dir)
    convert(state, config, args.out, pieces, bos, eos, weight_type=args.type)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
