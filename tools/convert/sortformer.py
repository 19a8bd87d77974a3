"""Sortformer streaming speaker diarizer from a NeMo SortformerEncLabelModel to our GGUF.

    python tools/convert/sortformer.py MODEL.nemo OUT.gguf [--type f32|f16|q8_0]
    python tools/convert/sortformer.py MODEL.nemo OUT.gguf --into PARAKEET.gguf [--prefix sortformer.]

The first form writes a standalone diarization model. With --into, OUT is a copy of the Parakeet file with
the diarizer embedded under the prefix: its keys and tensors added, the host's own front end kept.
`convert()` and `add_diarizer()` take a state dict and the model's config (a plain dict), for tests.

The convolution modules' batch norms are stored as they are (weight, bias, running mean and variance);
the loader folds them.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap  # noqa: E402

RULES = [
    ("encoder.pre_encode.conv.{i}.weight", "enc.pre_encode.conv.{i}.weight"),
    ("encoder.pre_encode.conv.{i}.bias", "enc.pre_encode.conv.{i}.bias"),
    ("encoder.pre_encode.out.weight", "enc.pre_encode.out.weight"),
    ("encoder.pre_encode.out.bias", "enc.pre_encode.out.bias"),
    ("encoder.layers.{i}.self_attn.pos_bias_u", "enc.blocks.{i}.attn.pos_bias_u"),
    ("encoder.layers.{i}.self_attn.pos_bias_v", "enc.blocks.{i}.attn.pos_bias_v"),
]
BLOCK_RULES = [
    ("norm_feed_forward1", "norm_ff1"), ("feed_forward1.linear1", "ff1.linear1"),
    ("feed_forward1.linear2", "ff1.linear2"), ("norm_self_att", "norm_attn"),
    ("self_attn.linear_q", "attn.linear_q"), ("self_attn.linear_k", "attn.linear_k"),
    ("self_attn.linear_v", "attn.linear_v"), ("self_attn.linear_out", "attn.linear_out"),
    ("self_attn.linear_pos", "attn.linear_pos"), ("norm_conv", "norm_conv"),
    ("conv.pointwise_conv1", "conv.pointwise1"), ("conv.depthwise_conv", "conv.depthwise"),
    ("conv.pointwise_conv2", "conv.pointwise2"), ("conv.batch_norm", "conv.bn"),
    ("norm_feed_forward2", "norm_ff2"), ("feed_forward2.linear1", "ff2.linear1"),
    ("feed_forward2.linear2", "ff2.linear2"), ("norm_out", "norm_out"),
]
for src, dst in BLOCK_RULES:
    for leaf in ("weight", "bias", "running_mean", "running_var"):
        RULES.append((f"encoder.layers.{{i}}.{src}.{leaf}", f"enc.blocks.{{i}}.{dst}.{leaf}"))
TF_RULES = [
    ("layer_norm_1", "norm_1"), ("first_sub_layer.query_net", "attn.q"), ("first_sub_layer.key_net", "attn.k"),
    ("first_sub_layer.value_net", "attn.v"), ("first_sub_layer.out_projection", "attn.out"),
    ("layer_norm_2", "norm_2"), ("second_sub_layer.dense_in", "ff.in"), ("second_sub_layer.dense_out", "ff.out"),
]
for src, dst in TF_RULES:
    for leaf in ("weight", "bias"):
        RULES.append((f"transformer_encoder.layers.{{i}}.{src}.{leaf}", f"tf.blocks.{{i}}.{dst}.{leaf}"))
for src, dst in (("encoder_proj", "encoder_proj"), ("first_hidden_to_hidden", "fc1"),
                 ("single_hidden_to_spks", "single_spk_head"), ("hidden_to_spks", "spk_head")):
    for leaf in ("weight", "bias"):
        RULES.append((f"sortformer_modules.{src}.{leaf}", f"diar.{dst}.{leaf}"))


def _names():
    return NameMap(RULES, ignore=["encoder.layers.{i}.conv.batch_norm.num_batches_tracked"])


def _numpy(value):
    if hasattr(value, "detach"):
        value = value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def tensors_of(state):
    """Our names for the diarizer's tensors; refuses a state dict with parts we do not know."""
    state = {k: v for k, v in state.items() if not k.startswith("preprocessor.") and k != "encoder.pos_enc.pe"}
    return _names().rename({k: _numpy(v) for k, v in state.items()})


def _kind(name, value):
    if value.ndim < 2 or name.endswith(("pos_bias_u", "pos_bias_v")):
        return "vector"
    if name.startswith("enc.pre_encode.conv.") or ".conv.point" in name or ".conv.depthwise" in name:
        return "conv"
    return "matrix"


def _normalize(name):
    # NeMo's "NA" means no feature normalisation.
    return "none" if str(name) in ("NA", "None", "none", "") else str(name)


def write_keys(w, cfg, frontend=True):
    enc, tf, mods, pre = cfg["encoder"], cfg["transformer_encoder"], cfg["sortformer_modules"], cfg["preprocessor"]
    if enc.get("subsampling", "dw_striding") != "dw_striding" or int(enc.get("subsampling_factor", 8)) != 8:
        raise ValueError("only 8x dw_striding subsampling is supported")
    if enc.get("conv_norm_type", "batch_norm") != "batch_norm":
        raise ValueError("only batch-norm convolution modules are supported")
    if tf.get("pre_ln", False):
        raise ValueError("only post-LayerNorm transformers are supported")
    sr = int(pre.get("sample_rate", 16000))
    hop = int(round(float(pre.get("window_stride", 0.01)) * sr))
    p = "stt.sortformer."
    w.u32(p + "max_speakers", mods.get("num_spks", cfg.get("max_num_of_spks", 4)))
    w.u32(p + "frame_hop", hop * int(enc.get("subsampling_factor", 8)))
    d = int(enc["d_model"])
    for key, value in (("n_layers", enc["n_layers"]), ("d_model", d), ("n_heads", enc["n_heads"]),
                       ("d_ff", d * int(enc.get("ff_expansion_factor", 4))),
                       ("conv_kernel", enc.get("conv_kernel_size", 9)),
                       ("subsampling_factor", enc.get("subsampling_factor", 8)),
                       ("subsampling_channels", enc.get("subsampling_conv_channels", 256)),
                       ("feat_in", enc["feat_in"]), ("pos_emb_max_len", enc.get("pos_emb_max_len", 5000))):
        w.u32(p + "encoder." + key, value)
    w.string(p + "encoder.conv_norm_type", enc.get("conv_norm_type", "batch_norm"))
    for key, value in (("n_layers", tf["num_layers"]), ("d_model", tf["hidden_size"]),
                       ("n_heads", tf["num_attention_heads"]), ("d_ff", tf["inner_size"])):
        w.u32(p + "transformer." + key, value)
    w.string(p + "transformer.activation", tf.get("hidden_act", "relu"))
    w.boolean(p + "transformer.pre_ln", False)
    for key, value in (("chunk_len", mods.get("chunk_len", 188)), ("spkcache_len", mods.get("spkcache_len", 188)),
                       ("fifo_len", mods.get("fifo_len", 0)),
                       ("spkcache_update_period", mods.get("spkcache_update_period", 188))):
        w.u32(p + "stream." + key, value)
    if frontend:
        w.string("stt.frontend.type", "mel")
        w.u32("stt.frontend.num_mels", pre.get("features", enc["feat_in"]))
        w.u32("stt.frontend.sample_rate", sr)
        w.u32("stt.frontend.n_fft", pre.get("n_fft", 512))
        w.u32("stt.frontend.win_length", int(round(float(pre.get("window_size", 0.025)) * sr)))
        w.u32("stt.frontend.hop_length", hop)
        w.string("stt.frontend.window", pre.get("window", "hann"))
        w.string("stt.frontend.normalize", _normalize(pre.get("normalize", "NA")))
        w.f32("stt.frontend.dither", float(pre.get("dither", 0.0)))
        w.f32("stt.frontend.pre_emphasis", float(pre.get("preemph", 0.97) or 0.0))


def convert(state, cfg, out_path, weight_type="f32", variant=None):
    tensors = tensors_of(state)
    w = ModelWriter(out_path, "sortformer", weight_type)
    w.string("stt.variant", variant or "diar_streaming_sortformer_4spk-v2.1")
    write_keys(w, cfg)
    for name, value in tensors.items():
        w.tensor(name, value, _kind(name, value))
    w.close()


def add_diarizer(w, state, cfg, prefix="sortformer."):
    """Adds the diarizer to a host file being written: its keys (the host's front end serves it) and its
    tensors under `prefix`."""
    write_keys(w, cfg, frontend=False)
    w.boolean("stt.parakeet.diarizer.embedded", True)
    w.string("stt.parakeet.diarizer.tensor_prefix", prefix)
    for name, value in tensors_of(state).items():
        w.tensor(prefix + name, value, _kind(name, value))


def embed_into(host_path, state, cfg, out_path, prefix="sortformer.", weight_type="f32"):
    """A copy of the host GGUF file with the diarizer added."""
    import gguf

    reader = gguf.GGUFReader(host_path)
    arch = reader.fields["general.architecture"].contents()
    w = ModelWriter(out_path, arch, weight_type)
    for name, field in reader.fields.items():
        if name.startswith("GGUF.") or name == "general.architecture":
            continue
        value = field.contents()
        vtype = field.types[0]
        if vtype == gguf.GGUFValueType.ARRAY:
            w.writer.add_key_value(name, value, vtype, sub_type=field.types[-1])
        else:
            w.writer.add_key_value(name, value, vtype)
    for t in reader.tensors:
        shape = [int(x) for x in reversed(t.shape.tolist())]
        if gguf.GGML_QUANT_SIZES[t.tensor_type][0] > 1:
            shape = list(np.asarray(t.data).shape)  # the writer takes a quantised tensor's shape in bytes
        w.names.add(t.name)
        w.writer.add_tensor(t.name, np.asarray(t.data), raw_shape=shape, raw_dtype=t.tensor_type)
    add_diarizer(w, state, cfg, prefix)
    w.close()


def _load_nemo(path):
    from nemo.collections.asr.models import SortformerEncLabelModel
    from omegaconf import OmegaConf

    model = SortformerEncLabelModel.restore_from(path, map_location="cpu")
    return model.state_dict(), OmegaConf.to_container(model.cfg, resolve=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    ap.add_argument("--into", help="a Parakeet GGUF file to embed the diarizer into")
    ap.add_argument("--prefix", default="sortformer.")
    args = ap.parse_args()
    state, cfg = _load_nemo(args.model)
    if args.into:
        embed_into(args.into, state, cfg, args.out, args.prefix, args.type)
    else:
        convert(state, cfg, args.out, args.type)


if __name__ == "__main__":
    main()
