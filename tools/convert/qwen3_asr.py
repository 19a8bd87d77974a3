"""Qwen3-ASR (chunked audio encoder, Qwen3 decoder prompted with audio frames) from a transformers
checkpoint to our GGUF.

    python tools/convert/qwen3_asr.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is what `save_pretrained` writes for Qwen3ASRForConditionalGeneration, either transformers' class
or the one of the maker's `qwen-asr` package (its config nests the two parts under `thinker_config`, its
tensors sit under `thinker.` with the projector inside the audio tower): config.json and model.safetensors
or its shards with model.safetensors.index.json, the vocabulary as tokenizer.json (a byte-level BPE with
its merges and added tokens) or as the maker publishes it, vocab.json, merges.txt and the added tokens of
tokenizer_config.json, and preprocessor_config.json when the processor was saved too. `convert()` takes a
state dict and a config dict in the transformers layout, for tests. The head is the token embedding, so an
untied head is refused.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402

ENC = "model.audio_tower."
LM = "model.language_model."
RULES = [(f"{ENC}conv2d{n + 1}.{leaf}", f"enc.conv.{n}.{leaf}") for n in range(3) for leaf in ("weight", "bias")]
RULES += [
    (f"{ENC}conv_out.weight", "enc.conv_out.weight"),
    (f"{ENC}ln_post.weight", "enc.ln_post.weight"), (f"{ENC}ln_post.bias", "enc.ln_post.bias"),
    ("model.multi_modal_projector.linear_1.weight", "enc.proj1.weight"),
    ("model.multi_modal_projector.linear_1.bias", "enc.proj1.bias"),
    ("model.multi_modal_projector.linear_2.weight", "enc.proj2.weight"),
    ("model.multi_modal_projector.linear_2.bias", "enc.proj2.bias"),
    (f"{LM}embed_tokens.weight", "dec.token_embd.weight"),
    (f"{LM}norm.weight", "dec.output_norm.weight"),
]
for src, dst in (("self_attn_layer_norm", "norm_attn"), ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"),
                 ("self_attn.v_proj", "attn.v"), ("self_attn.out_proj", "attn.out"),
                 ("final_layer_norm", "norm_ffn"), ("fc1", "ffn.fc1"), ("fc2", "ffn.fc2")):
    for leaf in ("weight", "bias"):
        RULES.append((f"{ENC}layers.{{i}}.{src}.{leaf}", f"enc.blocks.{{i}}.{dst}.{leaf}"))
for src, dst in (("input_layernorm", "norm_attn"), ("post_attention_layernorm", "norm_ffn"),
                 ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"), ("self_attn.v_proj", "attn.v"),
                 ("self_attn.o_proj", "attn.o"), ("self_attn.q_norm", "attn.q_norm"),
                 ("self_attn.k_norm", "attn.k_norm"), ("mlp.gate_proj", "ffn.gate"), ("mlp.up_proj", "ffn.up"),
                 ("mlp.down_proj", "ffn.down")):
    RULES.append((f"{LM}layers.{{i}}.{src}.weight", f"dec.blocks.{{i}}.{dst}.weight"))
# The tied head is the token embedding; it is checked to be so, not written.
IGNORED = ["lm_head.weight", f"{ENC}positional_embedding.positional_embedding"]

# The qwen-asr package's names, as prefixes of the transformers ones (the first match wins).
QWEN_ASR_PREFIXES = [("thinker.audio_tower.proj1.", "model.multi_modal_projector.linear_1."),
                     ("thinker.audio_tower.proj2.", "model.multi_modal_projector.linear_2."),
                     ("thinker.audio_tower.", ENC), ("thinker.model.", LM), ("thinker.lm_head.", "lm_head.")]

FRONTEND_DEFAULTS = dict(feature_size=128, sampling_rate=16000, hop_length=160, n_fft=400, chunk_length=30)
AUDIO_PIECES = dict(audio="<|audio_pad|>", start="<|audio_start|>", end="<|audio_end|>")


def _numpy(value):
    if hasattr(value, "detach"):
        value = value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def _check(config, state):
    text, audio = config["text_config"], config["audio_config"]
    if not (config.get("tie_word_embeddings", True) and text.get("tie_word_embeddings", True)):
        raise ValueError("the head is untied from the token embedding; the model file reuses the embedding")
    if text.get("attention_bias", False):
        raise ValueError("decoder attention biases are not part of this model file")
    if text.get("hidden_act", "silu") not in ("silu", "swish"):
        raise ValueError(f"decoder activation {text['hidden_act']!r}: only silu and swish")
    if audio.get("activation_function", "gelu") != "gelu":
        raise ValueError(f"encoder activation {audio['activation_function']!r}: only gelu")
    if audio.get("scale_embedding", False):
        raise ValueError("encoder embedding scaling is not part of this model file")
    if audio["output_dim"] != text["hidden_size"]:
        raise ValueError("the encoder output width differs from the decoder width")
    head, embed = state.get("lm_head.weight"), state.get(f"{LM}embed_tokens.weight")
    if head is not None and embed is not None and not np.array_equal(_numpy(head), _numpy(embed)):
        raise ValueError("lm_head.weight differs from the token embedding")


def from_qwen_asr(state, config):
    """The state dict and config of the qwen-asr package in the transformers layout; unknown names stay as
    they are, for the name map to refuse."""
    def rename(name):
        for theirs, ours in QWEN_ASR_PREFIXES:
            if name.startswith(theirs):
                return ours + name[len(theirs):]
        return name

    thinker = config["thinker_config"]
    audio, text = dict(thinker["audio_config"]), dict(thinker["text_config"])
    audio.setdefault("max_position_embeddings", audio.get("max_source_positions", 1500))
    out = dict(audio_config=audio, text_config=text, tie_word_embeddings=text.get("tie_word_embeddings", True))
    for key in ("audio_token_id", "eos_token_id", "_name_or_path"):
        value = thinker.get(key)
        value = config.get(key) if value is None else value
        if value is not None:
            out[key] = value
    return {rename(k): v for k, v in state.items()}, out


def tensors_of(state):
    """Our tensor names and float32 arrays for a transformers Qwen3-ASR state dict."""
    named = {k: _numpy(v) for k, v in NameMap(RULES, IGNORED).rename(state).items()}
    require(named, ["dec.token_embd.weight", "enc.conv_out.weight", "dec.output_norm.weight"])
    return named


def mrope_sections(text):
    """The three MRoPE sections of the config, or a split of head_dim / 2 (only their sum is read)."""
    for key in ("rope_parameters", "rope_scaling"):
        section = (text.get(key) or {}).get("mrope_section")
        if section:
            return [int(s) for s in section]
    half = text["head_dim"] // 2
    return [half - 2 * (half // 3), half // 3, half // 3]


def frontend_tables(front):
    """The extractor's Slaney filterbank [mels, n_fft/2 + 1] and periodic Hann window."""
    from transformers.audio_utils import mel_filter_bank

    bank = mel_filter_bank(num_frequency_bins=1 + front["n_fft"] // 2, num_mel_filters=front["feature_size"],
                           min_frequency=0.0, max_frequency=8000.0, sampling_rate=front["sampling_rate"],
                           norm="slaney", mel_scale="slaney")
    n = np.arange(front["n_fft"])
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * n / front["n_fft"])
    return np.asarray(bank, dtype=np.float64).T, window


def _vocabulary_files(model_dir):
    """(vocab, merges, added tokens) from tokenizer.json, else from vocab.json, merges.txt and the
    added_tokens_decoder of tokenizer_config.json."""
    path = os.path.join(model_dir, "tokenizer.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            tok = json.load(f)
        if tok["model"].get("type") != "BPE":
            raise ValueError("only a byte-level BPE tokenizer.json is supported")
        merges = [m if isinstance(m, str) else " ".join(m) for m in tok["model"].get("merges", [])]
        return tok["model"]["vocab"], merges, tok.get("added_tokens", [])
    with open(os.path.join(model_dir, "vocab.json"), encoding="utf-8") as f:
        vocab = json.load(f)
    with open(os.path.join(model_dir, "merges.txt"), encoding="utf-8") as f:
        lines = [line.strip() for line in f]
    merges = [line for i, line in enumerate(lines) if line and not (i == 0 and line.startswith("#version"))]
    added = []
    config = os.path.join(model_dir, "tokenizer_config.json")
    if os.path.exists(config):
        with open(config, encoding="utf-8") as f:
            decoder = json.load(f).get("added_tokens_decoder") or {}
        added = [dict(entry, id=int(index)) for index, entry in decoder.items()]
    return vocab, merges, added


def vocabulary(model_dir, n_pieces):
    """Pieces, merges and types, padded with unused pieces up to the embedding rows."""
    vocab, merges, added_tokens = _vocabulary_files(model_dir)
    pieces = [None] * n_pieces
    for piece, index in vocab.items():
        if not 0 <= index < n_pieces:
            raise ValueError(f"the piece {piece!r} has id {index}, beyond the embedding's {n_pieces} rows")
        pieces[index] = piece
    types = [1] * n_pieces
    for added in added_tokens:
        if not 0 <= added["id"] < n_pieces:
            raise ValueError(f"the added token {added['content']!r} has id {added['id']}, beyond the "
                             f"embedding's {n_pieces} rows")
        pieces[added["id"]] = added["content"]
        types[added["id"]] = 3 if added.get("special") else 4
    for i, p in enumerate(pieces):
        if p is None:
            pieces[i], types[i] = f"[PAD{i}]", 5
    return pieces, merges, types


def convert(state, config, out_path, weight_type="f32", model_dir=None, frontend=None, pieces=None, merges=None,
            types=None, chat_template=None, variant=None):
    _check(config, state)
    text, audio = config["text_config"], config["audio_config"]
    tensors = tensors_of(state)
    front = dict(FRONTEND_DEFAULTS, feature_size=audio["num_mel_bins"])
    front.update(frontend or {})
    if front["feature_size"] != audio["num_mel_bins"]:
        raise ValueError("the feature extractor's mel count differs from the encoder's")
    if front["sampling_rate"] != 16000:
        raise ValueError("the filterbank spans 0 to 8 kHz: only 16 kHz input")
    n_pieces = int(text["vocab_size"])
    if pieces is None:
        pieces, merges, types = vocabulary(model_dir, n_pieces)
    if len(pieces) != n_pieces:
        raise ValueError(f"{len(pieces)} tokenizer pieces, the embedding {n_pieces} rows")
    ids = {p: i for i, p in enumerate(pieces)}
    missing = [p for p in AUDIO_PIECES.values() if p not in ids]
    if missing:
        raise ValueError("tokenizer lacks the audio pieces " + ", ".join(missing))
    eos = config.get("eos_token_id")
    eos = list(eos) if isinstance(eos, (list, tuple)) else [] if eos is None else [eos]
    im_end = ids.get("<|im_end|>")
    eos_id = im_end if im_end in eos or not eos else eos[0]
    if eos_id is None:
        raise ValueError("no end token: the config sets none and the tokenizer lacks <|im_end|>")

    w = ModelWriter(out_path, "qwen3_asr", weight_type)
    w.string("stt.variant", variant or os.path.basename(config.get("_name_or_path") or "") or "qwen3-asr")
    w.tokens(pieces, types or [1] * n_pieces, model="gpt2")
    w.string("tokenizer.ggml.pre", "qwen2")
    w.string_array("tokenizer.ggml.merges", merges or [])
    w.u32("tokenizer.ggml.eos_token_id", eos_id)
    if chat_template:
        w.string("tokenizer.chat_template", chat_template)
    p = "stt.qwen3_asr.encoder."
    for key, value in (("n_layers", audio["encoder_layers"]), ("d_model", audio["d_model"]),
                       ("n_heads", audio["encoder_attention_heads"]), ("ffn_dim", audio["encoder_ffn_dim"]),
                       ("num_mel_bins", audio["num_mel_bins"]), ("downsample_hidden", audio["downsample_hidden_size"]),
                       ("output_dim", audio["output_dim"]), ("max_source_positions", audio["max_position_embeddings"]),
                       ("n_window", audio["n_window"]), ("n_window_infer", audio["n_window_infer"]),
                       ("conv_chunksize", audio.get("conv_chunksize", 500))):
        w.u32(p + key, value)
    w.string(p + "activation", audio.get("activation_function", "gelu"))
    p = "stt.qwen3_asr.decoder."
    head_dim = text.get("head_dim") or text["hidden_size"] // text["num_attention_heads"]
    for key, value in (("n_layers", text["num_hidden_layers"]), ("hidden_size", text["hidden_size"]),
                       ("intermediate_size", text["intermediate_size"]), ("n_heads", text["num_attention_heads"]),
                       ("n_kv_heads", text.get("num_key_value_heads") or text["num_attention_heads"]),
                       ("head_dim", head_dim)):
        w.u32(p + key, value)
    w.string(p + "hidden_act", text.get("hidden_act", "silu"))
    w.f32(p + "rms_norm_eps", text.get("rms_norm_eps", 1e-6))
    rope = text.get("rope_parameters") or {}
    w.f32(p + "rope_theta", rope.get("rope_theta", text.get("rope_theta", 1000000.0)))
    for axis, size in zip("thw", mrope_sections(dict(text, head_dim=head_dim))):
        w.u32(p + f"rope_mrope_section_{axis}", size)
    w.boolean(p + "rope_mrope_interleaved", True)
    w.u32(p + "max_position_embeddings", text["max_position_embeddings"])
    w.boolean(p + "tie_word_embeddings", True)
    w.u32(p + "vocab_size", n_pieces)
    w.u32("stt.qwen3_asr.audio_token_id", config.get("audio_token_id", ids[AUDIO_PIECES["audio"]]))
    w.u32("stt.qwen3_asr.audio_start_token_id", ids[AUDIO_PIECES["start"]])
    w.u32("stt.qwen3_asr.audio_end_token_id", ids[AUDIO_PIECES["end"]])
    w.string("stt.frontend.type", "mel")
    w.u32("stt.frontend.num_mels", front["feature_size"])
    w.u32("stt.frontend.sample_rate", front["sampling_rate"])
    w.u32("stt.frontend.n_fft", front["n_fft"])
    w.u32("stt.frontend.win_length", front["n_fft"])
    w.u32("stt.frontend.hop_length", front["hop_length"])
    w.string("stt.frontend.window", "hann_periodic")
    w.string("stt.frontend.normalize", "per_utterance")
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", 8000.0)
    w.string("stt.frontend.pad_mode", "reflect")
    w.string("stt.frontend.mel_norm", "slaney")
    w.boolean("stt.frontend.center", True)
    w.u32("stt.frontend.chunk_length", front["chunk_length"])
    w.u32("stt.frontend.n_samples", front["chunk_length"] * front["sampling_rate"])
    w.u32("stt.frontend.nb_max_frames", front["chunk_length"] * front["sampling_rate"] // front["hop_length"])

    for name, value in sorted(tensors.items()):
        kind = "vector" if value.ndim < 2 else "conv" if name.startswith("enc.conv.") else "matrix"
        w.tensor(name, value, kind)
    bank, window = frontend_tables(front)
    w.tensor("frontend.mel_filterbank", bank, "vector")
    w.tensor("frontend.window", window, "vector")
    w.close()


def load_state(model_dir):
    """model.safetensors, or every shard model.safetensors.index.json names (torch reads BF16 too)."""
    from safetensors.torch import load_file

    index = os.path.join(model_dir, "model.safetensors.index.json")
    if not os.path.exists(index):
        return load_file(os.path.join(model_dir, "model.safetensors"))
    with open(index, encoding="utf-8") as f:
        shards = sorted(set(json.load(f)["weight_map"].values()))
    state = {}
    for shard in shards:
        state.update(load_file(os.path.join(model_dir, shard)))
    return state


def _load_dir(model_dir):
    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    state = load_state(model_dir)
    if "thinker_config" in config:
        state, config = from_qwen_asr(state, config)
    frontend = None
    pre = os.path.join(model_dir, "preprocessor_config.json")
    if os.path.exists(pre):
        with open(pre, encoding="utf-8") as f:
            frontend = {k: v for k, v in json.load(f).items() if k in FRONTEND_DEFAULTS}
    template = None
    tok_config = os.path.join(model_dir, "tokenizer_config.json")
    if os.path.exists(tok_config):
        with open(tok_config, encoding="utf-8") as f:
            template = json.load(f).get("chat_template")
    return state, config, frontend, template


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    args = ap.parse_args()
    state, config, frontend, template = _load_dir(args.model_dir)
    convert(state, config, args.out, args.type, model_dir=args.model_dir, frontend=frontend,
            chat_template=template if isinstance(template, str) else None)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
