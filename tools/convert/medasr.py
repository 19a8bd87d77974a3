"""Converts a MedASR checkpoint (transformers' LasrForCTC) into our GGUF model file.

    python tools/convert/medasr.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR holds config.json and model.safetensors (or its index and shards; BF16 too), with preprocessor_config.json and the tokenizer files
beside them. The batch norms are stored raw (the loader fuses them), the CTC head as the 1 x 1
convolution it is, and the feature extractor's filterbank and symmetric Hann window as the front-end
tensors. Attention and convolution biases are refused: the model file has no place for them.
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
    ("encoder.subsampler.{j}.weight", "enc.subsampling.{j}.weight"),
    ("encoder.subsampler.{j}.bias", "enc.subsampling.{j}.bias"),
    ("encoder.out_norm.weight", "enc.out_norm.weight"),
    ("ctc_head.weight", "ctc.proj.weight"),
    ("ctc_head.bias", "ctc.proj.bias"),
]
BLOCK_RULES = [
    ("norm_feed_forward1.weight", "norm_ff1.weight"),
    ("feed_forward1.linear1.weight", "ff1_up.weight"), ("feed_forward1.linear2.weight", "ff1_down.weight"),
    ("norm_self_att.weight", "norm_attn.weight"),
    ("self_attn.q_proj.weight", "attn_q.weight"), ("self_attn.k_proj.weight", "attn_k.weight"),
    ("self_attn.v_proj.weight", "attn_v.weight"), ("self_attn.o_proj.weight", "attn_o.weight"),
    ("norm_conv.weight", "norm_conv.weight"),
    ("conv.pointwise_conv1.weight", "conv_pointwise1.weight"),
    ("conv.depthwise_conv.weight", "conv_depthwise.weight"),
    ("conv.pointwise_conv2.weight", "conv_pointwise2.weight"),
    ("conv.norm.weight", "conv_bn.weight"), ("conv.norm.bias", "conv_bn.bias"),
    ("conv.norm.running_mean", "conv_bn.running_mean"), ("conv.norm.running_var", "conv_bn.running_var"),
    ("norm_feed_forward2.weight", "norm_ff2.weight"),
    ("feed_forward2.linear1.weight", "ff2_up.weight"), ("feed_forward2.linear2.weight", "ff2_down.weight"),
    ("norm_out.weight", "norm_post.weight"),
]
RULES += [(f"encoder.layers.{{i}}.{src}", f"enc.blocks.{{i}}.{dst}") for src, dst in BLOCK_RULES]
IGNORED = ["encoder.layers.{i}.conv.norm.num_batches_tracked"]
SUBSAMPLER = ["dense_0", "conv_0", "conv_1", "dense_1"]

FRONTEND_DEFAULTS = dict(sampling_rate=16000, hop_length=160, n_fft=512, win_length=400)
MEL_LOWER_HZ = 125.0
MEL_UPPER_HZ = 7500.0
LOG_CLAMP_MIN = 1e-5


def _numpy(value):
    if hasattr(value, "detach"):
        return value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def tensors_of(state, config):
    """{our name: array} of a LasrForCTC state dict; refuses biases the model file cannot hold."""
    enc = config["encoder_config"]
    if enc.get("attention_bias") or enc.get("convolution_bias"):
        raise ValueError("attention or convolution biases are not supported by the MedASR model file")
    rules = [(src.replace("{j}", s), dst.replace("{j}", s)) for src, dst in RULES[:2] for s in SUBSAMPLER]
    tensors = NameMap(rules + RULES[2:], IGNORED).rename(state)
    need = [f"enc.subsampling.{s}.{leaf}" for s in SUBSAMPLER for leaf in ("weight", "bias")]
    need += ["enc.out_norm.weight", "ctc.proj.weight", "ctc.proj.bias"]
    need += [f"enc.blocks.{i}.{dst}" for i in range(enc["num_hidden_layers"]) for _, dst in BLOCK_RULES]
    require(tensors, need)
    return {name: _numpy(value) for name, value in tensors.items()}


def _kind(name, value):
    # The front end takes its filterbank and window in F32 whatever the weights are stored in.
    if value.ndim < 2 or name.startswith("frontend."):
        return "vector"
    if ".conv_" in name or name.startswith("ctc.") or ".conv_pointwise" in name or ".conv_depthwise" in name:
        return "conv"
    return "matrix"


def frontend_tensors(mel_filters, win_length):
    """The extractor's [bins, mels] filterbank and the symmetric Hann window it applies."""
    n = np.arange(win_length, dtype=np.float64)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * n / (win_length - 1))
    return {"frontend.mel_filterbank": np.asarray(mel_filters, dtype=np.float32),
            "frontend.window": window.astype(np.float32)}


def convert(state, config, out_path, pieces, mel_filters, weight_type="f32", frontend=None, variant=None):
    enc = config["encoder_config"]
    front = dict(FRONTEND_DEFAULTS, **(frontend or {}))
    rope = enc.get("rope_parameters") or {"rope_type": "default", "rope_theta": 10000.0}
    vocab = int(config["vocab_size"])
    if len(pieces) != vocab:
        raise ValueError(f"the tokenizer has {len(pieces)} pieces, the CTC head {vocab}")
    tensors = tensors_of(state, config)
    tensors.update(frontend_tensors(mel_filters, front["win_length"]))

    w = ModelWriter(out_path, "medasr", weight_type)
    if variant:
        w.string("stt.variant", variant)
    w.tokens(pieces)
    e = "stt.medasr.encoder."
    hidden, heads = enc["hidden_size"], enc["num_attention_heads"]
    w.u32(e + "n_layers", enc["num_hidden_layers"])
    w.u32(e + "hidden", hidden)
    w.u32(e + "n_heads", heads)
    w.u32(e + "n_kv_heads", enc.get("num_key_value_heads", heads))
    w.u32(e + "head_dim", hidden // heads)
    w.u32(e + "intermediate", enc["intermediate_size"])
    w.string(e + "hidden_act", enc.get("hidden_act", "silu"))
    w.u32(e + "conv_kernel", enc["conv_kernel_size"])
    w.f32(e + "conv_residual_w0", enc["conv_residual_weights"][0])
    w.f32(e + "conv_residual_w1", enc["conv_residual_weights"][1])
    w.f32(e + "ff_residual_w0", enc["feed_forward_residual_weights"][0])
    w.f32(e + "ff_residual_w1", enc["feed_forward_residual_weights"][1])
    w.f32(e + "layer_norm_eps", enc["layer_norm_eps"])
    w.u32(e + "max_pos_emb", enc["max_position_embeddings"])
    w.f32(e + "batch_norm_momentum", enc["batch_norm_momentum"])
    w.f32(e + "rope_theta", rope["rope_theta"])
    w.string(e + "rope_type", rope["rope_type"])
    w.u32(e + "num_mel_bins", enc["num_mel_bins"])
    w.u32(e + "sub_kernel", enc["subsampling_conv_kernel_size"])
    w.u32(e + "sub_stride", enc["subsampling_conv_stride"])
    w.u32(e + "sub_channels", enc["subsampling_conv_channels"])
    w.u32(e + "sub_n_layers", 2)
    w.u32("stt.medasr.ctc.vocab_size", vocab)
    w.u32("stt.medasr.ctc.blank_id", config.get("pad_token_id", 0))
    f = "stt.frontend."
    w.string(f + "type", "log_mel")
    w.u32(f + "sample_rate", front["sampling_rate"])
    w.u32(f + "num_mels", enc["num_mel_bins"])
    w.u32(f + "n_fft", front["n_fft"])
    w.u32(f + "win_length", front["win_length"])
    w.u32(f + "hop_length", front["hop_length"])
    w.string(f + "window", "hann_symmetric")
    w.string(f + "normalize", "none")
    w.string(f + "pad_mode", "none")
    w.string(f + "mel_norm", "kaldi_mel")
    w.f32(f + "log_clamp_min", LOG_CLAMP_MIN)
    w.f32(f + "mel_lower_hz", MEL_LOWER_HZ)
    w.f32(f + "mel_upper_hz", MEL_UPPER_HZ)
    for name, value in tensors.items():
        w.tensor(name, value, _kind(name, value))
    w.close()


def _load_dir(model_dir):
    from checkpoint_dir import load_state
    from transformers import LasrFeatureExtractor, LasrTokenizer

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    state = load_state(model_dir)
    extractor = LasrFeatureExtractor.from_pretrained(model_dir)
    tokenizer = LasrTokenizer.from_pretrained(model_dir)
    pieces = tokenizer.convert_ids_to_tokens(list(range(int(config["vocab_size"]))))
    frontend = {k: getattr(extractor, k) for k in FRONTEND_DEFAULTS}
    return state, config, pieces, extractor.mel_filters.numpy(), frontend


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    args = ap.parse_args()
    state, config, pieces, mel_filters, frontend = _load_dir(args.model_dir)
    convert(state, config, args.out, pieces, mel_filters, args.type, frontend=frontend)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
