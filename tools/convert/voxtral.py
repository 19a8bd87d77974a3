"""Voxtral (Whisper-style encoder, projector, Llama decoder) from a transformers checkpoint to our GGUF.

    python tools/convert/voxtral.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is what `save_pretrained` writes for VoxtralForConditionalGeneration: config.json and
model.safetensors or its shards with model.safetensors.index.json, with the vocabulary (tokenizer.json, a
byte-level BPE, or Mistral's tekken.json as the maker publishes it) and preprocessor_config.json (the
Whisper feature extractor) beside them. `convert()` takes the same as a state dict, a config dict, the
tokenizer as a `tokenizers.Tokenizer` or as (pieces, types, merges), and the extractor's settings and
filterbank, for tests.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tekken  # noqa: E402
from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402
from qwen3_asr import load_state  # noqa: E402

ENC = "model.audio_tower."
DEC = "model.language_model."
RULES = [
    (ENC + "conv1.weight", "enc.conv.0.weight"), (ENC + "conv1.bias", "enc.conv.0.bias"),
    (ENC + "conv2.weight", "enc.conv.1.weight"), (ENC + "conv2.bias", "enc.conv.1.bias"),
    (ENC + "embed_positions.weight", "enc.pos_emb.weight"),
    (ENC + "layer_norm.weight", "enc.ln_post.weight"), (ENC + "layer_norm.bias", "enc.ln_post.bias"),
    ("model.multi_modal_projector.linear_1.weight", "proj.linear_1.weight"),
    ("model.multi_modal_projector.linear_2.weight", "proj.linear_2.weight"),
    (DEC + "embed_tokens.weight", "dec.token_embd.weight"),
    (DEC + "norm.weight", "dec.output_norm.weight"),
    ("lm_head.weight", "dec.output.weight"),
]
ENC_LAYER = [("self_attn_layer_norm", "norm_attn"), ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"),
             ("self_attn.v_proj", "attn.v"), ("self_attn.out_proj", "attn.out"), ("final_layer_norm", "norm_ffn"),
             ("fc1", "ffn.fc1"), ("fc2", "ffn.fc2")]
for src, dst in ENC_LAYER:
    for leaf in ("weight", "bias"):
        RULES.append((f"{ENC}layers.{{i}}.{src}.{leaf}", f"enc.blocks.{{i}}.{dst}.{leaf}"))
DEC_LAYER = [("input_layernorm", "norm_attn"), ("post_attention_layernorm", "norm_ffn"),
             ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"), ("self_attn.v_proj", "attn.v"),
             ("self_attn.o_proj", "attn.o"), ("mlp.gate_proj", "ffn.gate"), ("mlp.up_proj", "ffn.up"),
             ("mlp.down_proj", "ffn.down")]
for src, dst in DEC_LAYER:
    RULES.append((f"{DEC}layers.{{i}}.{src}.weight", f"dec.blocks.{{i}}.{dst}.weight"))

# How checkpoints are saved (transformers 4's names, which transformers 5 still writes) against the names
# of the class's state dict; the first match wins.
SAVED_PREFIXES = [("audio_tower.", ENC), ("multi_modal_projector.", "model.multi_modal_projector."),
                  ("language_model.model.", DEC), ("language_model.lm_head.", "lm_head.")]
FRONTEND_DEFAULTS = dict(sampling_rate=16000, hop_length=160, n_fft=400, chunk_length=30)
CONTROL = ("<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]", "<unk>", "<pad>")


def _numpy(value):
    if hasattr(value, "detach"):
        return value.detach().cpu().float().numpy()
    return np.asarray(value)


def _kind(name, value):
    if name in ("enc.conv.0.weight", "enc.conv.1.weight"):
        return "conv"
    if name == "enc.pos_emb.weight" or value.ndim < 2:
        return "vector"
    return "matrix"


def _check(config):
    audio, text = config["audio_config"], config["text_config"]
    if audio.get("activation_function", "gelu") != "gelu":
        raise ValueError(f"encoder activation {audio['activation_function']!r}: only gelu")
    if config.get("projector_hidden_act", "gelu") != "gelu":
        raise ValueError(f"projector activation {config['projector_hidden_act']!r}: only gelu")
    if text.get("hidden_act", "silu") not in ("silu", "swish"):
        raise ValueError(f"decoder activation {text['hidden_act']!r}: only silu and swish")
    if audio["intermediate_size"] % audio["hidden_size"] != 0:
        raise ValueError("the projector stacks whole encoder frames: intermediate_size must be a multiple of "
                         "hidden_size")
    if audio.get("scale_embedding", False):
        raise ValueError("scaled encoder embeddings are not part of this model file")
    if text.get("attention_bias", False) or text.get("mlp_bias", False):
        raise ValueError("decoder biases are not part of this model file")


def _rope_theta(text):
    if "rope_theta" in text:
        return float(text["rope_theta"])
    params = text.get("rope_parameters") or {}
    if params.get("rope_type", "default") != "default":
        raise ValueError(f"rope type {params['rope_type']!r}: only the default rotary positions")
    return float(params.get("rope_theta", 10000.0))


def from_saved(state, prefixes=SAVED_PREFIXES):
    """A state dict as saved, in the class's names; other names stay as they are."""
    def rename(name):
        for saved, ours in prefixes:
            if name.startswith(saved):
                return ours + name[len(saved):]
        return name

    return {rename(k): v for k, v in state.items()}


def tensors_of(state):
    named = {k: _numpy(v) for k, v in NameMap(RULES).rename(state).items()}
    require(named, ["dec.output.weight", "dec.token_embd.weight", "enc.pos_emb.weight"])
    return named


def _pieces(tokenizer, control=CONTROL):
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
    types = [3 if p in specials or p in control else 1 for p in pieces]
    return pieces, types, merges


def vocabulary(model_dir, control=CONTROL):
    """(pieces, types, merges) from tokenizer.json, else from tekken.json."""
    path = os.path.join(model_dir, "tokenizer.json")
    if os.path.exists(path):
        from tokenizers import Tokenizer

        return _pieces(Tokenizer.from_file(path), control)
    return tekken.vocabulary(os.path.join(model_dir, "tekken.json"), control)


def convert(state, config, out_path, weight_type="f32", tokenizer=None, frontend=None, filterbank=None,
            variant=None, vocabulary=None):
    _check(config)
    audio, text = config["audio_config"], config["text_config"]
    tensors = tensors_of(state)
    front = dict(FRONTEND_DEFAULTS, **(frontend or {}))
    pieces, types, merges = vocabulary or _pieces(tokenizer)
    if len(pieces) != int(text["vocab_size"]):
        raise ValueError(f"{len(pieces)} tokenizer pieces, the decoder {text['vocab_size']} rows")

    w = ModelWriter(out_path, "voxtral", weight_type)
    w.string("stt.variant", variant or "voxtral-mini-3b-2507")
    w.writer.add_string("tokenizer.ggml.model", "gpt2")
    w.writer.add_string("tokenizer.ggml.pre", "tekken")
    w.writer.add_token_list(pieces)
    w.writer.add_token_types(types)
    w.writer.add_token_merges(merges)
    ids = {p: i for i, p in enumerate(pieces)}
    w.u32("tokenizer.ggml.bos_token_id", text.get("bos_token_id", ids.get("<s>", 1)))
    w.u32("tokenizer.ggml.eos_token_id", text.get("eos_token_id", ids.get("</s>", 2)))
    if "<unk>" in ids:
        w.u32("tokenizer.ggml.unknown_token_id", ids["<unk>"])

    e = "stt.voxtral.encoder."
    d_model, downsample = audio["hidden_size"], audio["intermediate_size"] // audio["hidden_size"]
    for key, value in (("n_layers", audio["num_hidden_layers"]), ("d_model", d_model),
                       ("n_heads", audio["num_attention_heads"]), ("head_dim", d_model // audio["num_attention_heads"]),
                       ("ffn_dim", audio["intermediate_size"]), ("num_mel_bins", audio["num_mel_bins"]),
                       ("max_source_positions", audio["max_source_positions"])):
        w.u32(e + key, value)
    w.string(e + "activation", "gelu")
    w.u32("stt.voxtral.projector.downsample_factor", downsample)
    w.u32("stt.voxtral.projector.input_dim", audio["intermediate_size"])
    w.string("stt.voxtral.projector.hidden_act", "gelu")
    dec = "stt.voxtral.decoder."
    heads = text["num_attention_heads"]
    head_dim = text.get("head_dim") or text["hidden_size"] // heads
    for key, value in (("n_layers", text["num_hidden_layers"]), ("hidden_size", text["hidden_size"]),
                       ("intermediate_size", text["intermediate_size"]), ("n_heads", heads),
                       ("n_kv_heads", text.get("num_key_value_heads") or heads), ("head_dim", head_dim),
                       ("max_position_embeddings", text["max_position_embeddings"]),
                       ("vocab_size", text["vocab_size"])):
        w.u32(dec + key, value)
    w.string(dec + "hidden_act", text.get("hidden_act", "silu"))
    w.f32(dec + "rms_norm_eps", text.get("rms_norm_eps", 1e-5))
    w.f32(dec + "rope_theta", _rope_theta(text))
    w.boolean(dec + "tie_word_embeddings", bool(text.get("tie_word_embeddings", False)))
    w.u32("stt.voxtral.audio_token_id", config["audio_token_id"])

    rate, hop, n_fft = front["sampling_rate"], front["hop_length"], front["n_fft"]
    n_samples = front.get("n_samples") or front["chunk_length"] * rate
    w.string("stt.frontend.type", "mel")
    w.u32("stt.frontend.num_mels", audio["num_mel_bins"])
    w.u32("stt.frontend.sample_rate", rate)
    w.u32("stt.frontend.n_fft", n_fft)
    w.u32("stt.frontend.win_length", n_fft)
    w.u32("stt.frontend.hop_length", hop)
    w.string("stt.frontend.window", "hann_periodic")
    # Whisper's log-mel: log10, floored at 8 below the utterance's peak, then (x + 4) / 4.
    w.string("stt.frontend.normalize", "per_utterance")
    w.f32("stt.frontend.dither", front.get("dither", 0.0))
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", rate / 2)
    w.string("stt.frontend.pad_mode", "reflect")
    w.string("stt.frontend.mel_norm", "slaney")
    w.boolean("stt.frontend.center", True)
    w.u32("stt.frontend.chunk_length", front["chunk_length"])
    w.u32("stt.frontend.n_samples", n_samples)
    w.u32("stt.frontend.nb_max_frames", front.get("nb_max_frames") or n_samples // hop)

    if filterbank is not None:
        bank = np.asarray(filterbank, dtype=np.float64)
        if bank.shape == (n_fft // 2 + 1, audio["num_mel_bins"]):
            bank = bank.T  # the extractor keeps it frequency-major
        w.tensor("frontend.mel_filterbank", bank, "vector")
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n_fft) / n_fft)
    w.tensor("frontend.window", window, "vector")
    for name, value in sorted(tensors.items()):
        w.tensor(name, value, _kind(name, value))
    w.close()


def _load_dir(model_dir):
    from transformers import WhisperFeatureExtractor

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    state = from_saved(load_state(model_dir))
    fe = WhisperFeatureExtractor.from_pretrained(model_dir)
    if fe.sampling_rate != 16000 or fe.feature_size != config["audio_config"]["num_mel_bins"]:
        raise ValueError("the feature extractor must give the encoder's mel bands of 16 kHz audio")
    frontend = dict(sampling_rate=fe.sampling_rate, hop_length=fe.hop_length, n_fft=fe.n_fft,
                    chunk_length=fe.chunk_length, n_samples=fe.n_samples, nb_max_frames=fe.nb_max_frames)
    return state, config, vocabulary(model_dir), frontend, fe.mel_filters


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
