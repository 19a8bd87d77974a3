"""Canary-Qwen (FastConformer encoder, linear projection, Qwen3 language model prompted with the projected
frames) to our GGUF.

    python tools/convert/canary_qwen.py ENCODER_DIR PROJECTION.safetensors LLM_DIR TOKENIZER.json OUT.gguf
        [--type f32|f16|bf16|q8_0] [--audio-locator PIECE]

ENCODER_DIR is what `save_pretrained` writes for transformers' ParakeetEncoder, LLM_DIR the same for
Qwen3ForCausalLM, PROJECTION.safetensors holds "weight" and "bias" of the nn.Linear from the encoder width
to the language model's, and TOKENIZER.json is the language model's byte-level BPE vocabulary (with the
audio-locator piece among its added tokens). `convert()` takes state dicts, config dicts and the
tokenizer's pieces and merges, for tests and the reference script.

Gate and up projections are written apart; the loader packs them. The output head is the token embedding,
so an untied head that differs from it is refused.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gguf  # noqa: E402
from gguf_out import ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402
from parakeet import ENCODER_RULES, _check_encoder, _kind, _numpy  # noqa: E402

TYPES = ("f32", "f16", "bf16", "q8_0")

PROJECTION_RULES = [("projection.weight", "enc.proj.weight"), ("projection.bias", "enc.proj.bias")]
LM = "llm.model."
LLM_RULES = [(f"{LM}embed_tokens.weight", "dec.token_embd.weight"), (f"{LM}norm.weight", "dec.output_norm.weight")]
for _src, _dst in (("input_layernorm", "norm_attn"), ("post_attention_layernorm", "norm_ffn"),
                   ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"), ("self_attn.v_proj", "attn.v"),
                   ("self_attn.o_proj", "attn.o"), ("self_attn.q_norm", "attn.q_norm"),
                   ("self_attn.k_norm", "attn.k_norm"), ("mlp.gate_proj", "ffn.gate"), ("mlp.up_proj", "ffn.up"),
                   ("mlp.down_proj", "ffn.down")):
    LLM_RULES.append((f"{LM}layers.{{i}}.{_src}.weight", f"dec.blocks.{{i}}.{_dst}.weight"))
IGNORED = ["encoder.layers.{i}.conv.norm.num_batches_tracked", "llm.lm_head.weight"]

CHAT_PIECES = ["<|im_start|>", "<|im_end|>", "user", "assistant"]
FRONTEND = dict(sample_rate=16000, n_fft=512, win_length=400, hop_length=160, pre_emphasis=0.97)


class Writer(ModelWriter):
    """Our writer with BF16 beside its own types: matrices in BF16, convolutions kept F32 (their F16 form
    would round them differently from the matrices)."""

    def __init__(self, path, arch, weight_type):
        if weight_type not in TYPES:
            raise ValueError(f"weight type {weight_type!r} is not one of {', '.join(TYPES)}")
        super().__init__(path, arch, "f16" if weight_type == "bf16" else weight_type)
        self.bf16 = weight_type == "bf16"

    def tensor(self, name, value, kind=None):
        kind = kind or ("vector" if np.ndim(value) < 2 else "matrix")
        if self.bf16 and kind == "conv":
            kind = "vector"
        if not (self.bf16 and kind == "matrix"):
            return super().tensor(name, value, kind)
        if name in self.names:
            raise ValueError(f"tensor {name!r} written twice")
        self.names.add(name)
        value = np.ascontiguousarray(value, dtype=np.float32)
        packed = gguf.quants.quantize(value, gguf.GGMLQuantizationType.BF16)
        self.writer.add_tensor(name, packed, raw_shape=packed.shape, raw_dtype=gguf.GGMLQuantizationType.BF16)


def _check_llm(llm):
    heads, kv = int(llm["num_attention_heads"]), int(llm["num_key_value_heads"])
    head_dim = int(llm.get("head_dim") or int(llm["hidden_size"]) // heads)
    if heads % kv:
        raise ValueError(f"{heads} query heads do not split into {kv} key/value groups")
    if heads * head_dim != int(llm["hidden_size"]):
        raise ValueError(f"{heads} heads x {head_dim} != hidden size {llm['hidden_size']}")
    if llm.get("hidden_act", "silu") != "silu":
        raise ValueError(f"activation {llm['hidden_act']!r}: only silu is supported")
    if llm.get("attention_bias", False):
        raise ValueError("the model file has no attention biases")
    return head_dim


def tensors_of(state):
    """Our tensor names and float32 arrays; the tied head is checked, not written."""
    named = {k: _numpy(v) for k, v in NameMap(ENCODER_RULES + PROJECTION_RULES + LLM_RULES, IGNORED)
             .rename(state).items()}
    require(named, ["enc.proj.weight", "enc.proj.bias", "dec.token_embd.weight", "dec.output_norm.weight"])
    head = state.get("llm.lm_head.weight")
    if head is not None and not np.array_equal(_numpy(head), named["dec.token_embd.weight"]):
        raise ValueError("the output head differs from the token embedding; the model file ties them")
    return named


def convert(encoder_state, encoder_config, projection_state, llm_state, llm_config, out_path, pieces, merges,
            weight_type="f32", types=None, audio_locator="<|audio|>", eos_piece="<|im_end|>", variant=None,
            frontend=None):
    _check_encoder(encoder_config)
    if encoder_config.get("scale_input", False):
        raise ValueError("the model file has no input scaling")
    if int(encoder_config["num_mel_bins"]) != 128:
        raise ValueError("only 128 mel bands are supported")
    head_dim = _check_llm(llm_config)
    state = {f"encoder.{k}": v for k, v in encoder_state.items()}
    state.update({f"projection.{k}": v for k, v in projection_state.items()})
    state.update({f"llm.{k}": v for k, v in llm_state.items()})
    tensors = tensors_of(state)
    ids = {p: i for i, p in enumerate(pieces)}
    for piece in CHAT_PIECES + [audio_locator, eos_piece]:
        if piece not in ids:
            raise ValueError(f"the vocabulary lacks {piece!r}")
    n_vocab = int(llm_config["vocab_size"])
    if len(pieces) != n_vocab:
        raise ValueError(f"the tokenizer holds {len(pieces)} pieces, the language model {n_vocab}")
    front = dict(FRONTEND, **(frontend or {}))

    w = Writer(out_path, "canary_qwen", weight_type)
    w.string("stt.variant", variant or "canary-qwen-2.5b")
    w.tokens(pieces, types or [1] * len(pieces), model="gpt2")
    w.string("tokenizer.ggml.pre", "qwen2")
    w.string_array("tokenizer.ggml.merges", merges)
    w.u32("tokenizer.ggml.eos_token_id", ids[eos_piece])
    enc = encoder_config
    p = "stt.canary_qwen.encoder."
    for key, value in (("n_layers", enc["num_hidden_layers"]), ("d_model", enc["hidden_size"]),
                       ("n_heads", enc["num_attention_heads"]), ("d_ff", enc["intermediate_size"]),
                       ("conv_kernel", enc["conv_kernel_size"]), ("subsampling_factor", enc["subsampling_factor"]),
                       ("subsampling_channels", enc["subsampling_conv_channels"]),
                       ("pos_emb_max_len", enc.get("max_position_embeddings", 5000))):
        w.u32(p + key, value)
    w.u32("stt.canary_qwen.perception.output_dim", tensors["enc.proj.weight"].shape[0])
    w.i32("stt.canary_qwen.perception.audio_locator_id", ids[audio_locator])
    llm = llm_config
    p = "stt.canary_qwen.decoder."
    for key, value in (("n_layers", llm["num_hidden_layers"]), ("hidden_size", llm["hidden_size"]),
                       ("intermediate_size", llm["intermediate_size"]), ("n_heads", llm["num_attention_heads"]),
                       ("n_kv_heads", llm["num_key_value_heads"]), ("head_dim", head_dim),
                       ("max_position_embeddings", llm["max_position_embeddings"]), ("vocab_size", n_vocab)):
        w.u32(p + key, value)
    w.f32(p + "rms_norm_eps", llm.get("rms_norm_eps", 1e-6))
    w.f32(p + "rope_theta", llm.get("rope_theta") or (llm.get("rope_parameters") or {}).get("rope_theta", 1e6))
    w.boolean(p + "tie_word_embeddings", True)
    w.u32("stt.frontend.sample_rate", front["sample_rate"])
    w.u32("stt.frontend.num_mels", enc["num_mel_bins"])
    w.u32("stt.frontend.n_fft", front["n_fft"])
    w.u32("stt.frontend.win_length", front["win_length"])
    w.u32("stt.frontend.hop_length", front["hop_length"])
    w.f32("stt.frontend.pre_emphasis", front["pre_emphasis"])
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", front["sample_rate"] / 2)
    w.string("stt.frontend.pad_mode", "constant")
    w.string("stt.frontend.normalize", "per_feature")
    for name, value in tensors.items():
        w.tensor(name, value, _kind(name, value))
    w.close()


def vocabulary(tokenizer_json):
    """Pieces (added tokens in their places), merges and token types of a tokenizers byte-level BPE."""
    model = tokenizer_json["model"]
    vocab = dict(model["vocab"])
    special = set()
    for added in tokenizer_json.get("added_tokens", []):
        vocab[added["content"]] = added["id"]
        if added.get("special"):
            special.add(added["content"])
    pieces = [None] * (max(vocab.values()) + 1)
    for piece, index in vocab.items():
        pieces[index] = piece
    if any(p is None for p in pieces):
        raise ValueError("the vocabulary has holes")
    merges = [m if isinstance(m, str) else " ".join(m) for m in model.get("merges", [])]
    return pieces, merges, [3 if p in special else 1 for p in pieces]


def main():
    from safetensors.numpy import load_file

    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("encoder_dir")
    ap.add_argument("projection")
    ap.add_argument("llm_dir")
    ap.add_argument("tokenizer")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    ap.add_argument("--audio-locator", default="<|audio|>")
    args = ap.parse_args()

    def load_dir(path):
        with open(os.path.join(path, "config.json"), encoding="utf-8") as f:
            return load_file(os.path.join(path, "model.safetensors")), json.load(f)

    enc_state, enc_config = load_dir(args.encoder_dir)
    llm_state, llm_config = load_dir(args.llm_dir)
    with open(args.tokenizer, encoding="utf-8") as f:
        pieces, merges, types = vocabulary(json.load(f))
    convert(enc_state, enc_config, load_file(args.projection), llm_state, llm_config, args.out, pieces, merges,
            args.type, types, args.audio_locator)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
