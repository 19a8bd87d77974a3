#!/usr/bin/python3
"""Converts a Whisper checkpoint into the speech library's GGUF (and optionally the older .bin format).

    tools/convert/whisper.py MODEL_DIR OUT_PREFIX [--types f16,q8_0] [--variant ID] [--legacy-bin TYPE]

MODEL_DIR holds either a CTranslate2 model (model.bin, config.json, tokenizer.json), read with our own
numpy reader, or a transformers checkpoint (config.json, model.safetensors, generation_config.json,
tokenizer.json; reading it needs the reference environment). OUT_PREFIX-<TYPE>.gguf is written for each
type, and with --legacy-bin TYPE also OUT_PREFIX-<TYPE>.bin. Runs on the system Python (numpy only) for
CTranslate2 input: the GGUF writer is the project's own (tools/models/gguf_writer.py).
"""

import argparse
import json
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "models"))

import gguf_writer as gw  # noqa: E402
import whisper_ct2  # noqa: E402
from names import NameMap  # noqa: E402

SAMPLE_RATE, N_FFT, HOP, CHUNK = 16000, 400, 160, 30
TYPES = {"f32": gw.GGML_F32, "f16": gw.GGML_F16, "q8_0": gw.GGML_Q8_0}

RULES = [
    ("model.encoder.conv1.weight", "enc.conv.0.weight"),
    ("model.encoder.conv1.bias", "enc.conv.0.bias"),
    ("model.encoder.conv2.weight", "enc.conv.1.weight"),
    ("model.encoder.conv2.bias", "enc.conv.1.bias"),
    ("model.encoder.embed_positions.weight", "enc.pos_emb.weight"),
    ("model.encoder.layer_norm.{w}", "enc.final_norm.{w}"),
    ("model.encoder.layers.{i}.self_attn_layer_norm.{w}", "enc.blocks.{i}.norm_attn.{w}"),
    ("model.encoder.layers.{i}.self_attn.q_proj.{w}", "enc.blocks.{i}.attn.q.{w}"),
    ("model.encoder.layers.{i}.self_attn.k_proj.weight", "enc.blocks.{i}.attn.k.weight"),
    ("model.encoder.layers.{i}.self_attn.v_proj.{w}", "enc.blocks.{i}.attn.v.{w}"),
    ("model.encoder.layers.{i}.self_attn.out_proj.{w}", "enc.blocks.{i}.attn.out.{w}"),
    ("model.encoder.layers.{i}.final_layer_norm.{w}", "enc.blocks.{i}.norm_ffn.{w}"),
    ("model.encoder.layers.{i}.fc1.{w}", "enc.blocks.{i}.ffn.fc1.{w}"),
    ("model.encoder.layers.{i}.fc2.{w}", "enc.blocks.{i}.ffn.fc2.{w}"),
    ("model.decoder.embed_tokens.weight", "dec.token_embd.weight"),
    ("model.decoder.embed_positions.weight", "dec.pos_emb.weight"),
    ("model.decoder.layer_norm.{w}", "dec.final_norm.{w}"),
    ("model.decoder.layers.{i}.self_attn_layer_norm.{w}", "dec.blocks.{i}.norm_self.{w}"),
    ("model.decoder.layers.{i}.self_attn.q_proj.{w}", "dec.blocks.{i}.self_attn.q.{w}"),
    ("model.decoder.layers.{i}.self_attn.k_proj.weight", "dec.blocks.{i}.self_attn.k.weight"),
    ("model.decoder.layers.{i}.self_attn.v_proj.{w}", "dec.blocks.{i}.self_attn.v.{w}"),
    ("model.decoder.layers.{i}.self_attn.out_proj.{w}", "dec.blocks.{i}.self_attn.out.{w}"),
    ("model.decoder.layers.{i}.encoder_attn_layer_norm.{w}", "dec.blocks.{i}.norm_cross.{w}"),
    ("model.decoder.layers.{i}.encoder_attn.q_proj.{w}", "dec.blocks.{i}.cross_attn.q.{w}"),
    ("model.decoder.layers.{i}.encoder_attn.k_proj.weight", "dec.blocks.{i}.cross_attn.k.weight"),
    ("model.decoder.layers.{i}.encoder_attn.v_proj.{w}", "dec.blocks.{i}.cross_attn.v.{w}"),
    ("model.decoder.layers.{i}.encoder_attn.out_proj.{w}", "dec.blocks.{i}.cross_attn.out.{w}"),
    ("model.decoder.layers.{i}.final_layer_norm.{w}", "dec.blocks.{i}.norm_ffn.{w}"),
    ("model.decoder.layers.{i}.fc1.{w}", "dec.blocks.{i}.ffn.fc1.{w}"),
    ("model.decoder.layers.{i}.fc2.{w}", "dec.blocks.{i}.ffn.fc2.{w}"),
]
# {w} is "weight" or "bias"; the names module numbers only {i}, so both forms are listed.
NAMES = NameMap([(s.replace("{w}", w), d.replace("{w}", w)) for s, d in RULES for w in ("weight", "bias")
                 if "{w}" in s] + [(s, d) for s, d in RULES if "{w}" not in s], ignore=["proj_out.weight"])


# The audio front end.
def _hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    mels = f / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_hz / f_sp + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep,
                    mels)


def _mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def slaney_filterbank(n_mels, sr=SAMPLE_RATE, n_fft=N_FFT, f_min=0.0, f_max=None):
    """Slaney-scale, Slaney-normalised triangles: [n_mels, n_fft/2+1] float32."""
    f_max = sr / 2 if f_max is None else f_max
    fft_freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    mel_f = _mel_to_hz(np.linspace(_hz_to_mel(f_min), _hz_to_mel(f_max), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return weights.astype(np.float32)


def hann_periodic(n=N_FFT):
    i = np.arange(n, dtype=np.float64)
    return (0.5 * (1 - np.cos(2 * np.pi * i / n))).astype(np.float32)


# The vocabulary.
def _byte_decoder():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


class Vocabulary:
    def __init__(self, tokenizer_json, vocab_size):
        with open(tokenizer_json, encoding="utf-8") as f:
            t = json.load(f)
        if t["model"]["type"] != "BPE":
            raise ValueError("tokenizer.json is not a BPE vocabulary")
        pieces = [None] * vocab_size
        types = [1] * vocab_size
        for piece, i in t["model"]["vocab"].items():
            if i < vocab_size:
                pieces[i] = piece
        for added in t.get("added_tokens", []):
            if added["id"] < vocab_size:
                pieces[added["id"]] = added["content"]
                types[added["id"]] = 3
        self.ids = {p: i for i, p in enumerate(pieces) if p is not None}
        no_ts = self.ids["<|notimestamps|>"]
        for i in range(vocab_size):
            if pieces[i] is None:
                # Timestamps after <|notimestamps|>; any other hole is filled with a control placeholder.
                pieces[i] = f"<|{(i - no_ts - 1) * 0.02:.2f}|>" if i > no_ts else f"<|unused_{i}|>"
                types[i] = 3
            elif i > no_ts:
                types[i] = 3
        self.pieces, self.types = pieces, types
        self.merges = [m if isinstance(m, str) else " ".join(m) for m in t["model"]["merges"]]
        self.eot = self.ids["<|endoftext|>"]

    def raw_pieces(self):
        """The regular pieces (ids below <|endoftext|>) as the bytes they stand for."""
        decoder = _byte_decoder()
        return [bytes(decoder[c] for c in p) for p in self.pieces[:self.eot]]


# Sources.
def load_ct2(model_dir):
    variables, aliases = whisper_ct2.read_model_bin(os.path.join(model_dir, "model.bin"))
    state, heads, n_enc, n_dec = whisper_ct2.to_state_dict(variables, aliases)
    with open(os.path.join(model_dir, "config.json")) as f:
        cfg = json.load(f)
    extra = {"suppress_tokens": cfg.get("suppress_ids", []), "begin_suppress_tokens": cfg.get("suppress_ids_begin", []),
             "lang_ids": cfg.get("lang_ids", [])}
    return state, describe(state, heads, n_enc, n_dec, extra)


def load_safetensors(model_dir):
    """model.safetensors, or the shards model.safetensors.index.json names."""
    from safetensors.numpy import load_file
    single = os.path.join(model_dir, "model.safetensors")
    if os.path.exists(single):
        return load_file(single)
    with open(os.path.join(model_dir, "model.safetensors.index.json")) as f:
        shards = dict.fromkeys(json.load(f)["weight_map"].values())
    state = {}
    for shard in shards:
        if os.path.basename(shard) != shard:
            raise ValueError(f"shard {shard!r} is not a file beside the index")
        state.update(load_file(os.path.join(model_dir, shard)))
    return state


def load_transformers(model_dir):
    state = load_safetensors(model_dir)
    with open(os.path.join(model_dir, "config.json")) as f:
        cfg = json.load(f)
    with open(os.path.join(model_dir, "generation_config.json")) as f:
        gen = json.load(f)
    extra = {"suppress_tokens": cfg.get("suppress_tokens") or gen.get("suppress_tokens", []),
             "begin_suppress_tokens": cfg.get("begin_suppress_tokens") or gen.get("begin_suppress_tokens", []),
             "lang_ids": sorted(gen.get("lang_to_id", {}).values())}
    heads = {"encoder": cfg["encoder_attention_heads"], "decoder": cfg["decoder_attention_heads"]}
    return state, describe(state, heads, cfg["encoder_layers"], cfg["decoder_layers"], extra)


def describe(state, heads, n_enc, n_dec, extra):
    conv = state["model.encoder.conv1.weight"]
    return {
        "d_model": conv.shape[0], "num_mel_bins": conv.shape[1], "encoder_layers": n_enc, "decoder_layers": n_dec,
        "encoder_heads": heads["encoder"], "decoder_heads": heads["decoder"],
        "encoder_ffn": state["model.encoder.layers.0.fc1.weight"].shape[0],
        "decoder_ffn": state["model.decoder.layers.0.fc1.weight"].shape[0],
        "max_source_positions": state["model.encoder.embed_positions.weight"].shape[0],
        "max_target_positions": state["model.decoder.embed_positions.weight"].shape[0],
        "vocab_size": state["model.decoder.embed_tokens.weight"].shape[0], **extra,
    }


def tensor_kind(name):
    if name.startswith("enc.conv.") and name.endswith(".weight"):
        return "conv"
    if name.endswith("pos_emb.weight") or name.startswith("frontend."):
        return "vector"
    return "vector" if name.endswith(".bias") or ".norm" in name or "final_norm" in name else "matrix"


def storage_type(name, array, weight_type):
    kind = tensor_kind(name)
    if weight_type == "f32" or kind == "vector":
        return gw.GGML_F32
    if kind == "conv" or weight_type == "f16" or array.shape[-1] % 32 != 0:
        return gw.GGML_F16
    return gw.GGML_Q8_0


def gguf_tensors(state, desc, weight_type):
    head = state.get("proj_out.weight")
    if head is not None and not np.array_equal(head, state["model.decoder.embed_tokens.weight"]):
        raise ValueError("proj_out.weight differs from the token embedding: the head is not tied")
    ours = NAMES.rename(state)
    ours["frontend.mel_filterbank"] = slaney_filterbank(desc["num_mel_bins"])
    ours["frontend.window"] = hann_periodic()
    out = []
    for name in sorted(ours):
        array = np.ascontiguousarray(ours[name], dtype=np.float32)
        out.append((name, array, storage_type(name, array, weight_type)))
    return out


def metadata(desc, vocab, variant):
    v = vocab.ids
    multilingual = desc["vocab_size"] >= 51865
    u32, s, b = gw.u32, gw.string, gw.boolean
    languages = [vocab.pieces[i][2:-2] for i in desc["lang_ids"]] if multilingual else ["en"]
    m = {
        "general.architecture": s("whisper"),
        "stt.variant": s(variant),
        "general.languages": gw.array(gw.STRING, languages),
        "stt.whisper.encoder.n_layers": u32(desc["encoder_layers"]),
        "stt.whisper.encoder.d_model": u32(desc["d_model"]),
        "stt.whisper.encoder.n_heads": u32(desc["encoder_heads"]),
        "stt.whisper.encoder.ffn_dim": u32(desc["encoder_ffn"]),
        "stt.whisper.encoder.num_mel_bins": u32(desc["num_mel_bins"]),
        "stt.whisper.encoder.max_source_positions": u32(desc["max_source_positions"]),
        "stt.whisper.encoder.activation": s("gelu"),
        "stt.whisper.decoder.n_layers": u32(desc["decoder_layers"]),
        "stt.whisper.decoder.d_model": u32(desc["d_model"]),
        "stt.whisper.decoder.n_heads": u32(desc["decoder_heads"]),
        "stt.whisper.decoder.ffn_dim": u32(desc["decoder_ffn"]),
        "stt.whisper.decoder.max_target_positions": u32(desc["max_target_positions"]),
        "stt.whisper.decoder.vocab_size": u32(desc["vocab_size"]),
        "stt.whisper.decoder.activation": s("gelu"),
        "stt.whisper.decoder.tie_word_embeddings": b(True),
        "stt.whisper.decoder.scale_embedding": b(False),
        "stt.whisper.decoder_start_token_id": u32(v["<|startoftranscript|>"]),
        "stt.whisper.sot_token_id": u32(v["<|startoftranscript|>"]),
        "stt.whisper.no_timestamps_token_id": u32(v["<|notimestamps|>"]),
        "stt.whisper.prev_sot_token_id": u32(v["<|startofprev|>"]),
    }
    if "<|transcribe|>" in v:
        m["stt.whisper.transcribe_token_id"] = u32(v["<|transcribe|>"])
        m["stt.whisper.translate_token_id"] = u32(v["<|translate|>"])
    m["stt.whisper.suppress_tokens"] = gw.array(gw.INT32, desc["suppress_tokens"])
    m["stt.whisper.begin_suppress_tokens"] = gw.array(gw.INT32, desc["begin_suppress_tokens"])
    m.update({
        "stt.frontend.type": s("mel"), "stt.frontend.num_mels": u32(desc["num_mel_bins"]),
        "stt.frontend.sample_rate": u32(SAMPLE_RATE), "stt.frontend.n_fft": u32(N_FFT),
        "stt.frontend.win_length": u32(N_FFT), "stt.frontend.hop_length": u32(HOP),
        "stt.frontend.window": s("hann_periodic"), "stt.frontend.normalize": s("whisper_logmel"),
        "stt.frontend.dither": gw.f32(0.0), "stt.frontend.f_min": gw.f32(0.0), "stt.frontend.f_max": gw.f32(8000.0),
        "stt.frontend.pad_mode": s("reflect"), "stt.frontend.center": b(True), "stt.frontend.mel_norm": s("slaney"),
        "stt.frontend.chunk_length": u32(CHUNK), "stt.frontend.n_samples": u32(2 * desc["max_source_positions"] * HOP),
        "stt.frontend.nb_max_frames": u32(2 * desc["max_source_positions"]),
        "stt.capability.lang_detect": b(multilingual), "stt.capability.translate": b(multilingual),
        "stt.capability.timestamps": b(True),
        "tokenizer.ggml.model": s("gpt2"),
        "tokenizer.ggml.tokens": gw.array(gw.STRING, vocab.pieces),
        "tokenizer.ggml.token_type": gw.array(gw.INT32, vocab.types),
        "tokenizer.ggml.merges": gw.array(gw.STRING, vocab.merges),
        "tokenizer.ggml.eos_token_id": u32(vocab.eot),
        "tokenizer.ggml.bos_token_id": u32(vocab.eot),
    })
    return m


# The older single-file format.
LEGACY_NAMES = [
    ("enc.pos_emb.weight", "encoder.positional_embedding"), ("enc.conv.0.weight", "encoder.conv1.weight"),
    ("enc.conv.0.bias", "encoder.conv1.bias"), ("enc.conv.1.weight", "encoder.conv2.weight"),
    ("enc.conv.1.bias", "encoder.conv2.bias"), ("enc.final_norm.weight", "encoder.ln_post.weight"),
    ("enc.final_norm.bias", "encoder.ln_post.bias"), ("dec.pos_emb.weight", "decoder.positional_embedding"),
    ("dec.token_embd.weight", "decoder.token_embedding.weight"), ("dec.final_norm.weight", "decoder.ln.weight"),
    ("dec.final_norm.bias", "decoder.ln.bias"),
]
LEGACY_BLOCK = [
    ("norm_attn.", "attn_ln."), ("norm_self.", "attn_ln."), ("attn.q.", "attn.query."), ("attn.k.", "attn.key."),
    ("attn.v.", "attn.value."), ("attn.out.", "attn.out."), ("self_attn.q.", "attn.query."),
    ("self_attn.k.", "attn.key."), ("self_attn.v.", "attn.value."), ("self_attn.out.", "attn.out."),
    ("norm_cross.", "cross_attn_ln."), ("cross_attn.q.", "cross_attn.query."), ("cross_attn.k.", "cross_attn.key."),
    ("cross_attn.v.", "cross_attn.value."), ("cross_attn.out.", "cross_attn.out."), ("norm_ffn.", "mlp_ln."),
    ("ffn.fc1.", "mlp.0."), ("ffn.fc2.", "mlp.2."),
]


def legacy_name(name):
    for ours, theirs in LEGACY_NAMES:
        if name == ours:
            return theirs
    side, _, rest = name.partition(".blocks.")
    index, _, tail = rest.partition(".")
    prefix = {"enc": "encoder", "dec": "decoder"}[side]
    for ours, theirs in LEGACY_BLOCK:
        if tail.startswith(ours):
            return f"{prefix}.blocks.{index}.{theirs}{tail[len(ours):]}"
    raise ValueError(f"no legacy name for {name}")


def write_legacy_bin(path, desc, vocab, tensors, ftype):
    filterbank = slaney_filterbank(desc["num_mel_bins"])
    header = [desc["vocab_size"], desc["max_source_positions"], desc["d_model"], desc["encoder_heads"],
              desc["encoder_layers"], desc["max_target_positions"], desc["d_model"], desc["decoder_heads"],
              desc["decoder_layers"], desc["num_mel_bins"], ftype]
    parts = [struct.pack("<I", 0x67676D6C), struct.pack("<11i", *header),
             struct.pack("<2i", filterbank.shape[0], filterbank.shape[1]), filterbank.astype("<f4").tobytes()]
    pieces = vocab.raw_pieces()
    parts.append(struct.pack("<i", len(pieces)))
    for p in pieces:
        parts.append(struct.pack("<I", len(p)) + p)
    for name, array, ggml_type in tensors:
        if name.startswith("frontend."):
            continue
        if name in ("enc.conv.0.bias", "enc.conv.1.bias"):
            array = array.reshape(-1, 1)  # stored as [1, E], flattened by the loader
        dims = tuple(reversed(array.shape))
        key = legacy_name(name).encode()
        parts.append(struct.pack("<3i", len(dims), len(key), ggml_type) + struct.pack(f"<{len(dims)}i", *dims) + key)
        parts.append(gw.encode_tensor(array, ggml_type))
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        for p in parts:
            f.write(p)
    os.replace(tmp, path)


def convert(state, desc, tokenizer_json, prefix, types, variant, legacy):
    vocab = Vocabulary(tokenizer_json, desc["vocab_size"])
    meta = metadata(desc, vocab, variant)
    written = []
    for weight_type in types:
        tensors = gguf_tensors(state, desc, weight_type)
        name = weight_type.upper()
        gw.write_gguf(f"{prefix}-{name}.gguf", meta, tensors)
        written.append(f"{prefix}-{name}.gguf")
        if legacy == weight_type:
            write_legacy_bin(f"{prefix}-{name}.bin", desc, vocab, tensors, {"f32": 0, "f16": 1, "q8_0": 7}[weight_type])
            written.append(f"{prefix}-{name}.bin")
    return written


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("model_dir")
    p.add_argument("out_prefix")
    p.add_argument("--types", default="f16,q8_0")
    p.add_argument("--variant", default="whisper")
    p.add_argument("--legacy-bin", metavar="TYPE", help="also write OUT_PREFIX-<TYPE>.bin in the older format")
    a = p.parse_args(argv)
    types = [t for t in a.types.split(",") if t]
    for t in types:
        if t not in TYPES:
            p.error(f"unknown type {t}")
    if os.path.exists(os.path.join(a.model_dir, "model.bin")):
        state, desc = load_ct2(a.model_dir)
    else:
        state, desc = load_transformers(a.model_dir)
    for path in convert(state, desc, os.path.join(a.model_dir, "tokenizer.json"), a.out_prefix, types, a.variant,
                        a.legacy_bin):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
