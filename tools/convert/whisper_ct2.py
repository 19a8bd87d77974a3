"""Reads a CTranslate2 Whisper model.bin (numpy only) into a WhisperForConditionalGeneration state dict.

The file holds the fused projections of CTranslate2's layout: the self-attention's linear_0 is Q|K|V
(whose K bias must be zero: Whisper's key projection has none) and linear_1 its output; the
cross-attention's linear_0 is Q, linear_1 K|V and linear_2 the output. The output head is an alias of the
token embedding. A variable this reader does not know refuses the file.
"""

import re
import struct

import numpy as np

# CTranslate2 data types.
DTYPES = {0: np.float32, 1: np.int8, 2: np.int16, 3: np.int32, 4: np.float16}
# Scalar settings in the file and the values a standard Whisper model has (None: informative only).
SCALARS = {
    "decoder/activation": 3,  # GELU
    "decoder/alibi": 0,
    "decoder/alibi_use_positive_positions": 0,
    "decoder/scale_alibi": 0,
    "decoder/scale_embeddings": 0,
    "decoder/start_from_zero_embedding": 0,
    "decoder/pre_norm": 1,
    "decoder/num_heads": None,
    "encoder/num_heads": None,
    "decoder/alignment_heads": None,
    "decoder/alignment_layer": None,
}
ALIASES = {"decoder/projection/weight": "decoder/embeddings/weight"}


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("model.bin is truncated")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def unpack(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))

    def string(self):
        (n,) = self.unpack("H")
        return bytes(self.take(n)).rstrip(b"\0").decode("utf-8")


def read_model_bin(path):
    """{name: array} and {alias: target} of a CTranslate2 Whisper model.bin."""
    with open(path, "rb") as f:
        r = Reader(memoryview(f.read()))
    (version,) = r.unpack("I")
    if version < 5:
        raise ValueError(f"model.bin format version {version} is too old")
    spec = r.string()
    r.unpack("I")  # spec revision
    if spec != "WhisperSpec":
        raise ValueError(f"model.bin holds a {spec!r}, not a WhisperSpec")
    (count,) = r.unpack("I")
    variables = {}
    for _ in range(count):
        name = r.string()
        (rank,) = r.unpack("B")
        shape = r.unpack("I" * rank)
        type_id, nbytes = r.unpack("BI")
        if type_id not in DTYPES:
            raise ValueError(f"{name}: data type {type_id} is not supported")
        array = np.frombuffer(r.take(nbytes), dtype=DTYPES[type_id])
        if array.size != int(np.prod(shape, dtype=np.int64)):
            raise ValueError(f"{name}: {nbytes} bytes do not hold shape {shape}")
        variables[name] = array.reshape(shape)
    (n_aliases,) = r.unpack("I")
    aliases = {}
    for _ in range(n_aliases):
        alias = r.string()
        aliases[alias] = r.string()
    if r.pos != len(r.data):
        raise ValueError("model.bin has bytes after its aliases")
    return variables, aliases


def sinusoids(length, channels):
    """Whisper's encoder position table."""
    increment = np.log(10000) / (channels // 2 - 1)
    inv = np.exp(-increment * np.arange(channels // 2))
    t = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1)


def _layer_count(variables, side):
    pattern = re.compile(side + r"/layer_([0-9]+)/")
    return len({m.group(1) for m in map(pattern.match, variables) if m})


def _split(a, n):
    return np.split(np.asarray(a, dtype=np.float32), n, axis=0)


def to_state_dict(variables, aliases):
    """The transformers state dict (float32 arrays) and the head counts of the model."""
    for alias, target in aliases.items():
        if ALIASES.get(alias) != target:
            raise ValueError(f"unknown alias {alias} -> {target}")
    v = {k: a for k, a in variables.items()}
    for name, expected in SCALARS.items():
        if name in v and expected is not None and int(v[name]) != expected:
            raise ValueError(f"{name} = {int(v[name])}; this reader needs {expected}")
    heads = {"encoder": int(v["encoder/num_heads"]), "decoder": int(v["decoder/num_heads"])}
    used = set(SCALARS)
    state = {}

    def take(name):
        if name not in v:
            raise ValueError(f"model.bin lacks {name}")
        used.add(name)
        return np.asarray(v[name], dtype=np.float32)

    def norm(src, dst):
        state[dst + ".weight"] = take(src + "/gamma")
        state[dst + ".bias"] = take(src + "/beta")

    def linear(src, dst, bias=True):
        state[dst + ".weight"] = take(src + "/weight")
        if bias:
            state[dst + ".bias"] = take(src + "/bias")

    def fused_qkv(src, dst):
        wq, wk, wv = _split(take(src + "/weight"), 3)
        bq, bk, bv = _split(take(src + "/bias"), 3)
        if np.any(bk != 0):
            raise ValueError(f"{src}: the key part of the fused bias is not zero")
        state.update({dst + ".q_proj.weight": wq, dst + ".q_proj.bias": bq, dst + ".k_proj.weight": wk,
                      dst + ".v_proj.weight": wv, dst + ".v_proj.bias": bv})

    def fused_kv(src, dst):
        wk, wv = _split(take(src + "/weight"), 2)
        bk, bv = _split(take(src + "/bias"), 2)
        if np.any(bk != 0):
            raise ValueError(f"{src}: the key part of the fused bias is not zero")
        state.update({dst + ".k_proj.weight": wk, dst + ".v_proj.weight": wv, dst + ".v_proj.bias": bv})

    def ffn(src, dst):
        norm(src + "/layer_norm", dst + ".final_layer_norm")
        linear(src + "/linear_0", dst + ".fc1")
        linear(src + "/linear_1", dst + ".fc2")

    e, d = "model.encoder", "model.decoder"
    for i in (1, 2):
        linear(f"encoder/conv{i}", f"{e}.conv{i}")
    positions = take("encoder/position_encodings/encodings")
    if not np.allclose(positions, sinusoids(*positions.shape), atol=1e-3):
        raise ValueError("encoder/position_encodings/encodings is not the sinusoid table")
    state[f"{e}.embed_positions.weight"] = positions
    n_enc = _layer_count(v, "encoder")
    for i in range(n_enc):
        s, t = f"encoder/layer_{i}", f"{e}.layers.{i}"
        norm(f"{s}/self_attention/layer_norm", f"{t}.self_attn_layer_norm")
        fused_qkv(f"{s}/self_attention/linear_0", f"{t}.self_attn")
        linear(f"{s}/self_attention/linear_1", f"{t}.self_attn.out_proj")
        ffn(f"{s}/ffn", t)
    norm("encoder/layer_norm", f"{e}.layer_norm")

    state[f"{d}.embed_tokens.weight"] = take("decoder/embeddings/weight")
    state[f"{d}.embed_positions.weight"] = take("decoder/position_encodings/encodings")
    n_dec = _layer_count(v, "decoder")
    for i in range(n_dec):
        s, t = f"decoder/layer_{i}", f"{d}.layers.{i}"
        norm(f"{s}/self_attention/layer_norm", f"{t}.self_attn_layer_norm")
        fused_qkv(f"{s}/self_attention/linear_0", f"{t}.self_attn")
        linear(f"{s}/self_attention/linear_1", f"{t}.self_attn.out_proj")
        norm(f"{s}/attention/layer_norm", f"{t}.encoder_attn_layer_norm")
        linear(f"{s}/attention/linear_0", f"{t}.encoder_attn.q_proj")
        fused_kv(f"{s}/attention/linear_1", f"{t}.encoder_attn")
        linear(f"{s}/attention/linear_2", f"{t}.encoder_attn.out_proj")
        ffn(f"{s}/ffn", t)
    norm("decoder/layer_norm", f"{d}.layer_norm")
    state["proj_out.weight"] = state[f"{d}.embed_tokens.weight"]

    unknown = sorted(set(v) - used)
    if unknown:
        raise ValueError("model.bin has variables this reader does not know: " + ", ".join(unknown[:10]))
    return state, heads, n_enc, n_dec


def transformers_model(ct2_dir):
    """The CTranslate2 model as transformers' WhisperForConditionalGeneration (float32), with the
    generation config of the package's config.json: language and task ids, suppress lists, no-timestamps id.
    Needs the reference environment (torch, transformers)."""
    import json
    import os

    import torch
    from transformers import WhisperConfig, WhisperForConditionalGeneration

    variables, aliases = read_model_bin(os.path.join(ct2_dir, "model.bin"))
    state, heads, n_enc, n_dec = to_state_dict(variables, aliases)
    with open(os.path.join(ct2_dir, "config.json")) as f:
        cfg = json.load(f)
    with open(os.path.join(ct2_dir, "tokenizer.json"), encoding="utf-8") as f:
        ids = {a["content"]: a["id"] for a in json.load(f)["added_tokens"]}
    d_model = state["model.encoder.conv1.weight"].shape[0]
    config = WhisperConfig(
        vocab_size=state["model.decoder.embed_tokens.weight"].shape[0],
        num_mel_bins=state["model.encoder.conv1.weight"].shape[1], d_model=d_model, encoder_layers=n_enc,
        decoder_layers=n_dec, encoder_attention_heads=heads["encoder"], decoder_attention_heads=heads["decoder"],
        encoder_ffn_dim=state["model.encoder.layers.0.fc1.weight"].shape[0],
        decoder_ffn_dim=state["model.decoder.layers.0.fc1.weight"].shape[0],
        max_source_positions=state["model.encoder.embed_positions.weight"].shape[0],
        max_target_positions=state["model.decoder.embed_positions.weight"].shape[0],
        decoder_start_token_id=ids["<|startoftranscript|>"], eos_token_id=ids["<|endoftext|>"],
        pad_token_id=ids["<|endoftext|>"], bos_token_id=ids["<|endoftext|>"],
        suppress_tokens=cfg.get("suppress_ids", []), begin_suppress_tokens=cfg.get("suppress_ids_begin", []))
    model = WhisperForConditionalGeneration(config).eval()
    missing, unexpected = model.load_state_dict({k: torch.from_numpy(np.array(v)) for k, v in state.items()},
                                                strict=False)
    if unexpected or any(not m.endswith("proj_out.weight") for m in missing):
        raise ValueError(f"state dict does not fit: missing {missing}, unexpected {unexpected}")
    model.tie_weights()
    gen = model.generation_config
    multilingual = "<|transcribe|>" in ids
    gen.lang_to_id = {name: i for name, i in ids.items() if i in cfg.get("lang_ids", [])} if multilingual else {}
    gen.task_to_id = {"transcribe": ids["<|transcribe|>"], "translate": ids["<|translate|>"]} if multilingual else {}
    gen.suppress_tokens = cfg.get("suppress_ids", [])
    gen.begin_suppress_tokens = cfg.get("suppress_ids_begin", [])
    gen.no_timestamps_token_id = ids["<|notimestamps|>"]
    gen.is_multilingual = multilingual
    gen.decoder_start_token_id = ids["<|startoftranscript|>"]
    # The published models' limit: without it generate stops every window after 20 tokens.
    gen.max_length = config.max_target_positions
    return model


def write_transformers(ct2_dir, out_dir):
    """Writes the model for transformers: model.safetensors, config.json, generation_config.json and the
    package's tokenizer.json."""
    import os
    import shutil

    model = transformers_model(ct2_dir)
    model.save_pretrained(out_dir)
    shutil.copy(os.path.join(ct2_dir, "tokenizer.json"), os.path.join(out_dir, "tokenizer.json"))


if __name__ == "__main__":
    import sys

    if len(sys.argv) != 3:
        sys.exit("usage: whisper_ct2.py CT2_DIR OUT_DIR  (writes the model for transformers)")
    write_transformers(sys.argv[1], sys.argv[2])
