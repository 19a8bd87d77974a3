"""MOSS Transcribe-Diarize (Whisper-style encoder, merging adaptor, Qwen3 decoder) from a transformers
checkpoint to our GGUF.

    python tools/convert/moss.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is what `save_pretrained` writes for MossTranscribeDiarizeForConditionalGeneration: config.json
and model.safetensors (or its shards and model.safetensors.index.json, as the maker publishes it), with tokenizer.json (a byte-level BPE with the chat and audio pieces) and
preprocessor_config.json (the Whisper-style feature extractor) beside them. `convert()` takes the same as
a state dict, a config dict, the tokenizer as a `tokenizers.Tokenizer` and the extractor's settings and
filterbank, for tests.

The prompt is written as token lists: the chat layout up to the audio, then after it the instruction
between its head and tail tokens, and the ten digit tokens that spell the time markers.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402
from qwen3_asr import load_state  # noqa: E402

ENC = "model.audio_tower."
DEC = "model.language_model."
ADAPTOR = "model.multi_modal_projector."
RULES = [
    (ENC + "conv1.weight", "enc.conv.0.weight"), (ENC + "conv1.bias", "enc.conv.0.bias"),
    (ENC + "conv2.weight", "enc.conv.1.weight"), (ENC + "conv2.bias", "enc.conv.1.bias"),
    (ENC + "embed_positions.weight", "enc.pos_emb.weight"),
    (ENC + "layer_norm.weight", "enc.final_norm.weight"), (ENC + "layer_norm.bias", "enc.final_norm.bias"),
    (ADAPTOR + "linear_1.weight", "adaptor.fc1.weight"), (ADAPTOR + "linear_1.bias", "adaptor.fc1.bias"),
    (ADAPTOR + "linear_2.weight", "adaptor.fc2.weight"), (ADAPTOR + "linear_2.bias", "adaptor.fc2.bias"),
    (ADAPTOR + "norm.weight", "adaptor.norm_out.weight"), (ADAPTOR + "norm.bias", "adaptor.norm_out.bias"),
    (DEC + "embed_tokens.weight", "dec.token_embd.weight"),
    (DEC + "norm.weight", "dec.output_norm.weight"),
]
IGNORE = ["lm_head.weight"]  # tied to the token embedding
ENC_LAYER = [("self_attn_layer_norm", "norm_attn"), ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"),
             ("self_attn.v_proj", "attn.v"), ("self_attn.out_proj", "attn.out"), ("final_layer_norm", "norm_ffn"),
             ("fc1", "ffn.fc1"), ("fc2", "ffn.fc2")]
for src, dst in ENC_LAYER:
    for leaf in ("weight", "bias"):
        RULES.append((f"{ENC}layers.{{i}}.{src}.{leaf}", f"enc.blocks.{{i}}.{dst}.{leaf}"))
DEC_LAYER = [("input_layernorm", "norm_attn"), ("post_attention_layernorm", "norm_ffn"),
             ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"), ("self_attn.v_proj", "attn.v"),
             ("self_attn.o_proj", "attn.o"), ("self_attn.q_norm", "attn.q_norm"),
             ("self_attn.k_norm", "attn.k_norm"), ("mlp.gate_proj", "ffn.gate"), ("mlp.up_proj", "ffn.up"),
             ("mlp.down_proj", "ffn.down")]
for src, dst in DEC_LAYER:
    RULES.append((f"{DEC}layers.{{i}}.{src}.weight", f"dec.blocks.{{i}}.{dst}.weight"))

FRONTEND_DEFAULTS = dict(sampling_rate=16000, hop_length=160, n_fft=400, chunk_length=30)
# The processor's defaults.
TOKENS_PER_SECOND = 12.5
MARKER_EVERY = 2
INSTRUCTION = "Transcribe the audio with speaker tags and timestamps."
CONTROL = ("<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>")


def _numpy(value):
    if hasattr(value, "detach"):
        return value.detach().cpu().float().numpy()
    return np.asarray(value)


def _kind(name, value):
    if name in ("enc.conv.0.weight", "enc.conv.1.weight"):
        return "conv"
    if name in ("enc.pos_emb.weight",) or value.ndim < 2:
        return "vector"
    return "matrix"


def _check(config):
    audio, text = config["audio_config"], config["text_config"]
    if audio.get("activation_function", "gelu") != "gelu":
        raise ValueError(f"encoder activation {audio['activation_function']!r}: only gelu")
    if config.get("projector_hidden_act", "silu") != "silu":
        raise ValueError(f"adaptor activation {config['projector_hidden_act']!r}: only silu")
    if not config.get("projector_bias", True):
        raise ValueError("an adaptor without biases is not part of this model file")
    if text.get("hidden_act", "silu") not in ("silu", "swish"):
        raise ValueError(f"decoder activation {text['hidden_act']!r}: only silu and swish")
    if not config.get("tie_word_embeddings", True):
        raise ValueError("the decoder head must be tied to the token embedding")
    if audio["hidden_size"] != text["hidden_size"]:
        raise ValueError("encoder and decoder widths differ: the adaptor works at one width")
    if text.get("attention_bias", False):
        raise ValueError("decoder attention biases are not part of this model file")


def _rope_theta(text):
    if "rope_theta" in text:
        return float(text["rope_theta"])
    params = text.get("rope_parameters") or {}
    if params.get("rope_type", "default") != "default":
        raise ValueError(f"rope type {params['rope_type']!r}: only the default rotary positions")
    return float(params.get("rope_theta", 10000.0))


def tensors_of(state):
    named = {k: _numpy(v) for k, v in NameMap(RULES, IGNORE).rename(state).items()}
    require(named, ["dec.token_embd.weight", "enc.pos_emb.weight", "adaptor.norm_out.weight"])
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


def prompt_lists(tokenizer, instruction=INSTRUCTION):
    """Prefix, instruction head and tail, and digit ids of the chat layout:
    <|im_start|>user\\n<|audio_start|> AUDIO <|audio_end|>INSTRUCTION<|im_end|>\\n<|im_start|>assistant\\n"""
    def ids(text):
        return tokenizer.encode(text, add_special_tokens=False).ids

    prefix = ids("<|im_start|>user\n<|audio_start|>")
    head = ids("<|audio_end|>")
    tail = ids("<|im_end|>\n<|im_start|>assistant\n")
    digits = []
    for d in range(10):
        one = ids(str(d))
        if len(one) != 1:
            raise ValueError(f"digit {d} is not a single token")
        digits.append(one[0])
    return prefix, head, tail, digits


def convert(state, config, out_path, weight_type="f32", tokenizer=None, frontend=None, filterbank=None,
            variant=None, instruction=INSTRUCTION, tokens_per_second=TOKENS_PER_SECOND,
            marker_every=MARKER_EVERY, max_positions=None):
    _check(config)
    audio, text = config["audio_config"], config["text_config"]
    tensors = tensors_of(state)
    front = dict(FRONTEND_DEFAULTS, **(frontend or {}))
    pieces, types, merges = _pieces(tokenizer)
    if len(pieces) != int(text["vocab_size"]):
        raise ValueError(f"{len(pieces)} tokenizer pieces, the decoder {text['vocab_size']} rows")
    ids = {p: i for i, p in enumerate(pieces)}

    w = ModelWriter(out_path, "moss", weight_type)
    w.string("stt.variant", variant or "moss-transcribe-diarize")
    w.writer.add_string("tokenizer.ggml.model", "gpt2")
    w.writer.add_string("tokenizer.ggml.pre", "qwen2")
    w.writer.add_token_list(pieces)
    w.writer.add_token_types(types)
    w.writer.add_token_merges(merges)
    w.u32("tokenizer.ggml.eos_token_id", text.get("eos_token_id") or ids["<|im_end|>"])
    if "<|endoftext|>" in ids:
        w.u32("tokenizer.ggml.padding_token_id", ids["<|endoftext|>"])

    e = "stt.moss.encoder."
    for key, value in (("n_layers", audio["num_hidden_layers"]), ("d_model", audio["hidden_size"]),
                       ("n_heads", audio["num_attention_heads"]), ("ffn_dim", audio["intermediate_size"]),
                       ("num_mel_bins", audio["num_mel_bins"]),
                       ("max_source_positions", audio["max_source_positions"])):
        w.u32(e + key, value)
    w.string(e + "activation", "gelu")
    merge = int(config.get("audio_merge_size", 4))
    w.u32("stt.moss.adaptor.input_dim", audio["hidden_size"] * merge)
    w.u32("stt.moss.audio_merge_size", merge)
    dec = "stt.moss.decoder."
    heads = text["num_attention_heads"]
    head_dim = text.get("head_dim") or text["hidden_size"] // heads
    for key, value in (("n_layers", text["num_hidden_layers"]), ("hidden_size", text["hidden_size"]),
                       ("intermediate_size", text["intermediate_size"]), ("n_heads", heads),
                       ("n_kv_heads", text.get("num_key_value_heads") or heads), ("head_dim", head_dim),
                       ("max_position_embeddings", max_positions or text["max_position_embeddings"]),
                       ("vocab_size", text["vocab_size"])):
        w.u32(dec + key, value)
    w.string(dec + "hidden_act", text.get("hidden_act", "silu"))
    w.f32(dec + "rms_norm_eps", text.get("rms_norm_eps", 1e-6))
    w.f32(dec + "rope_theta", _rope_theta(text))
    w.boolean(dec + "tie_word_embeddings", True)
    w.u32("stt.moss.audio_token_id", config["audio_token_id"])
    w.f32("stt.moss.audio_tokens_per_second", tokens_per_second)
    w.u32("stt.moss.time_marker_every_seconds", marker_every)
    w.boolean("stt.moss.enable_time_marker", marker_every > 0)
    prefix, head, tail, digits = prompt_lists(tokenizer, instruction)
    suffix = head + tokenizer.encode(instruction, add_special_tokens=False).ids + tail
    w.i32_array("stt.moss.prompt_prefix_tokens", prefix)
    w.i32_array("stt.moss.prompt_suffix_tokens", suffix)
    w.i32_array("stt.moss.digit_tokens", digits)
    w.string("stt.moss.prompt_instruction", instruction)
    w.i32_array("stt.moss.prompt_instruction_head_tokens", head)
    w.i32_array("stt.moss.prompt_instruction_tail_tokens", tail)

    rate, hop, n_fft = front["sampling_rate"], front["hop_length"], front["n_fft"]
    n_samples = front.get("n_samples") or front["chunk_length"] * rate
    w.string("stt.frontend.type", "mel")
    w.u32("stt.frontend.num_mels", audio["num_mel_bins"])
    w.u32("stt.frontend.sample_rate", rate)
    w.u32("stt.frontend.n_fft", n_fft)
    w.u32("stt.frontend.win_length", n_fft)
    w.u32("stt.frontend.hop_length", hop)
    w.string("stt.frontend.window", "hann_periodic")
    # Whisper's log-mel: log10, floored at 8 below the chunk's peak, then (x + 4) / 4.
    w.string("stt.frontend.normalize", "per_utterance")
    w.f32("stt.frontend.dither", front.get("dither", 0.0))
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", 8000.0)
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
    from tokenizers import Tokenizer

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    state = load_state(model_dir)
    tokenizer = Tokenizer.from_file(os.path.join(model_dir, "tokenizer.json"))
    with open(os.path.join(model_dir, "preprocessor_config.json"), encoding="utf-8") as f:
        pre = json.load(f)
    fe = pre.get("feature_extractor", pre)
    rate, hop, chunk = fe.get("sampling_rate", 16000), fe.get("hop_length", 160), fe.get("chunk_length", 30)
    frontend = dict(sampling_rate=rate, hop_length=hop, n_fft=fe.get("n_fft", 400), chunk_length=chunk,
                    n_samples=config.get("audio_chunk_size") or chunk * rate)
    return state, config, tokenizer, frontend, fe.get("mel_filters")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    args = ap.parse_args()
    state, config, tokenizer, frontend, bank = _load_dir(args.model_dir)
    convert(state, config, args.out, args.type, tokenizer=tokenizer, frontend=frontend, filterbank=bank)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
