"""Cohere ASR (conformer encoder, transformer decoder) from a transformers checkpoint to our GGUF.

    python tools/convert/cohere.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is what `save_pretrained` writes for CohereAsrForConditionalGeneration: config.json and
model.safetensors (or its shards), with the processor's files beside them: tokenizer.json and
processor_config.json (the feature extractor's settings under "feature_extractor") as transformers saves
them, or the SentencePiece tokenizer.model transformers builds its tokenizer from (and an older
preprocessor_config.json). `convert()` takes the same as a state dict and a config dict, for tests. The model file has no
output projection of its own (the head reuses the token embedding), so an untied head is refused.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import parakeet  # noqa: E402  (the same encoder and its names)
from canary import NEMO_DECODER_RULES  # noqa: E402  (NeMo's decoder names, which Cohere's checkpoints keep)
from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402

ENCODER_RULES = [("model." + src, dst) for src, dst in parakeet.ENCODER_RULES]
DECODER_RULES = [
    ("model.decoder.proj.weight", "enc_dec_proj.weight"), ("model.decoder.proj.bias", "enc_dec_proj.bias"),
    ("model.decoder.embed_tokens.weight", "dec.embed.token.weight"),
    ("model.decoder.pos_emb.weight", "dec.embed.pos_enc"),
    ("model.decoder.embedding_layernorm.weight", "dec.embed.norm.weight"),
    ("model.decoder.embedding_layernorm.bias", "dec.embed.norm.bias"),
    ("model.decoder.norm.weight", "dec.final_norm.weight"), ("model.decoder.norm.bias", "dec.final_norm.bias"),
    ("proj_out.bias", "head.bias"),
]
LAYER_RULES = [
    ("input_layernorm", "norm_self"), ("post_attention_layernorm", "norm_cross"), ("final_layernorm", "norm_ff"),
    ("self_attn.q_proj", "self_attn.q"), ("self_attn.k_proj", "self_attn.k"), ("self_attn.v_proj", "self_attn.v"),
    ("self_attn.o_proj", "self_attn.out"), ("encoder_attn.q_proj", "cross_attn.q"),
    ("encoder_attn.k_proj", "cross_attn.k"), ("encoder_attn.v_proj", "cross_attn.v"),
    ("encoder_attn.o_proj", "cross_attn.out"), ("mlp.fc1", "ff.dense_in"), ("mlp.fc2", "ff.dense_out"),
]
for src, dst in LAYER_RULES:
    for leaf in ("weight", "bias"):
        DECODER_RULES.append((f"model.decoder.layers.{{i}}.{src}.{leaf}", f"dec.blocks.{{i}}.{dst}.{leaf}"))
# The tied output projection is the token embedding; it is checked to be so, not written.
IGNORED = ["model." + p for p in parakeet.IGNORED] + ["proj_out.weight"]

FRONTEND_DEFAULTS = dict(sampling_rate=16000, hop_length=160, n_fft=512, win_length=400, preemphasis=0.97)


# save_pretrained writes the checkpoint in the names of the original NeMo model (transformers renames them
# on loading); these rules give them the class's names back.
SAVED_RULES = [("model." + src, "model." + dst) for src, dst in parakeet.NEMO_RULES if src.startswith("encoder.")]
SAVED_RULES += [("model." + src if src.startswith("transf_decoder.") else src, dst) for src, dst in NEMO_DECODER_RULES]
SAVED_RULES += [("model.transf_decoder._embedding.position_embedding.pos_enc", "model.decoder.pos_emb.weight")]
SAVED_RULES += [(f"model.encoder_decoder_proj.{leaf}", f"model.decoder.proj.{leaf}") for leaf in ("weight", "bias")]


def native_names(state):
    """The state under the class's names, whether saved by save_pretrained or taken from the model."""
    if not any(k.startswith("model.transf_decoder.") for k in state):
        return state
    return NameMap(SAVED_RULES).rename(state)


def _check(config, state):
    enc = config["encoder_config"]
    parakeet._check_encoder(enc)
    if enc.get("scale_input", False):
        raise ValueError("encoder input scaling is not part of this model file")
    if not config.get("tie_word_embeddings", False):
        raise ValueError("the head is untied from the token embedding; the model file reuses the embedding")
    if not (config.get("attention_bias", True) and enc.get("attention_bias", True)):
        raise ValueError("every bias tensor is required; a model without biases is not supported")
    heads = config["num_attention_heads"]
    if config.get("num_key_value_heads") not in (None, heads):
        raise ValueError("grouped key/value heads in the decoder are not supported")
    if config.get("head_dim") not in (None, config["hidden_size"] // heads):
        raise ValueError("a decoder head width other than hidden_size / heads is not supported")
    if config.get("hidden_act", "relu") not in ("relu", "silu", "swish"):
        raise ValueError(f"decoder activation {config['hidden_act']!r}: only relu, silu and swish")
    head, embed = state.get("proj_out.weight"), state.get("model.decoder.embed_tokens.weight")
    if head is not None and embed is not None and not np.array_equal(parakeet._numpy(head), parakeet._numpy(embed)):
        raise ValueError("proj_out.weight differs from the token embedding")


def tensors_of(state):
    """Our tensor names and float32 arrays for a transformers Cohere ASR state dict."""
    named = {k: parakeet._numpy(v) for k, v in NameMap(ENCODER_RULES + DECODER_RULES, IGNORED).rename(state).items()}
    require(named, ["dec.embed.token.weight", "head.bias"])
    return named


def convert(state, config, out_path, weight_type="f32", model_dir=None, frontend=None, pieces=None, variant=None):
    state = native_names(state)
    _check(config, state)
    enc = config["encoder_config"]
    tensors = tensors_of(state)
    front = dict(FRONTEND_DEFAULTS, **(frontend or {}))
    n_pieces = int(config["vocab_size"])

    w = ModelWriter(out_path, "cohere_asr", weight_type)
    w.string("stt.variant", variant or os.path.basename(config.get("_name_or_path") or "") or "cohere-asr")
    if pieces is None:
        pieces, scores, types = _vocabulary(model_dir, n_pieces)
    else:
        scores, types = None, [2 if p == "<unk>" else 3 if p.startswith("<|") or p in ("<pad>",) else 1
                               for p in pieces]
    if len(pieces) != n_pieces:
        raise ValueError(f"{len(pieces)} tokenizer pieces, the embedding {n_pieces} rows")
    w.tokens(pieces, types, scores)
    for key in ("bos", "eos", "pad"):
        if config.get(f"{key}_token_id") is not None:
            w.u32(f"tokenizer.ggml.{key}_token_id", config[f"{key}_token_id"])
    p = "stt.cohere."
    for key, value in (("n_layers", enc["num_hidden_layers"]), ("d_model", enc["hidden_size"]),
                       ("n_heads", enc["num_attention_heads"]), ("d_ff", enc["intermediate_size"]),
                       ("conv_kernel", enc["conv_kernel_size"]), ("subsampling_factor", enc["subsampling_factor"]),
                       ("subsampling_channels", enc["subsampling_conv_channels"]),
                       ("pos_emb_max_len", enc.get("max_position_embeddings", 5000))):
        w.u32(p + "encoder." + key, value)
    w.boolean(p + "encoder.use_bias", True)
    for key, value in (("n_layers", config["num_hidden_layers"]), ("hidden_size", config["hidden_size"]),
                       ("n_heads", config["num_attention_heads"]), ("inner_size", config["intermediate_size"]),
                       ("max_seq_len", config["max_position_embeddings"])):
        w.u32(p + "decoder." + key, value)
    w.string(p + "decoder.activation", config.get("hidden_act", "relu"))
    start = config.get("decoder_start_token_id")
    w.u32(p + "decoder_start_token_id", start if start is not None else config.get("bos_token_id", 4))
    w.boolean(p + "head.log_softmax", True)
    w.boolean(p + "head.tied_weights", True)
    w.string("stt.frontend.type", "mel")
    w.u32("stt.frontend.num_mels", enc["num_mel_bins"])
    w.u32("stt.frontend.sample_rate", front["sampling_rate"])
    w.u32("stt.frontend.n_fft", front["n_fft"])
    w.u32("stt.frontend.win_length", front["win_length"])
    w.u32("stt.frontend.hop_length", front["hop_length"])
    w.string("stt.frontend.window", "hann")
    w.string("stt.frontend.normalize", "per_feature")
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", front["preemphasis"])
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", front["sampling_rate"] / 2)
    w.string("stt.frontend.pad_mode", "constant")  # the extractor centres its frames on zeros

    for name, value in tensors.items():
        # The position table is read as F32 whatever the weight type.
        w.tensor(name, value, "vector" if name == "dec.embed.pos_enc" else parakeet._kind(name, value))
    w.close()


def _special(piece):
    return piece == "<pad>" or piece.startswith("<|")


def _vocabulary(model_dir, n_pieces):
    """Pieces, scores and types from tokenizer.json, else from the SentencePiece tokenizer.model, else
    placeholders; control pieces and the prompt's special pieces are typed as control."""
    sp_path = os.path.join(model_dir, "tokenizer.model") if model_dir else None
    if sp_path is None or os.path.exists(os.path.join(model_dir, "tokenizer.json")) or not os.path.exists(sp_path):
        pieces, scores, types = parakeet._pieces(model_dir, n_pieces)
        # The prompt's pieces are special to the processor whether or not tokenizer.json marks them.
        return pieces, scores, [3 if t == 1 and _special(p) else t for p, t in zip(pieces, types)]
    import sentencepiece

    sp = sentencepiece.SentencePieceProcessor(model_file=sp_path)
    n = sp.get_piece_size()
    if n != n_pieces:
        raise ValueError(f"tokenizer.model holds {n} pieces, the model {n_pieces}")
    pieces = [sp.id_to_piece(i) for i in range(n)]
    types = [2 if sp.is_unknown(i) else 3 if sp.is_control(i) or _special(pieces[i]) else 1 for i in range(n)]
    return pieces, [sp.get_score(i) for i in range(n)], types


def _frontend(model_dir):
    """The feature extractor's settings: preprocessor_config.json, else processor_config.json's."""
    for name, section in (("preprocessor_config.json", None), ("processor_config.json", "feature_extractor")):
        path = os.path.join(model_dir, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                settings = json.load(f)
            if section is not None:
                settings = settings.get(section) or {}
            return {k: v for k, v in settings.items() if k in FRONTEND_DEFAULTS}
    return None


def _load_dir(model_dir):
    from safetensors.numpy import load_file

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    index = os.path.join(model_dir, "model.safetensors.index.json")
    if os.path.exists(index):
        with open(index, encoding="utf-8") as f:
            shards = list(dict.fromkeys(json.load(f)["weight_map"].values()))
        state = {}
        for shard in shards:
            state.update(load_file(os.path.join(model_dir, shard)))
    else:
        state = load_file(os.path.join(model_dir, "model.safetensors"))
    return state, config, _frontend(model_dir)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    args = ap.parse_args()
    state, config, frontend = _load_dir(args.model_dir)
    convert(state, config, args.out, args.type, model_dir=args.model_dir, frontend=frontend)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
