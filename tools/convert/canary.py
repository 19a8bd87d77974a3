"""Canary (FastConformer encoder, prompted transformer decoder) from a transformers checkpoint to our GGUF.

    python tools/convert/canary.py MODEL_DIR OUT.gguf --sp TOKENIZER.model [--type f32|f16|q8_0]
    python tools/convert/canary.py MODEL_DIR OUT.gguf --sp en=EN.model --sp de=DE.model ...
    python tools/convert/canary.py MODEL.nemo OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is what `save_pretrained` writes for CanaryForConditionalGeneration (config.json and
model.safetensors). The vocabulary comes from SentencePiece models: one model for the whole vocabulary, or
one per language joined in the order given, each language's pieces starting where the previous ended.
`convert()` takes the same as a state dict, a config dict and loaded SentencePiece processors, for tests.

A NeMo archive (MODEL.nemo in place of MODEL_DIR) of an `EncDecMultiTaskModel` is read as NVIDIA publishes
it: `from_nemo()` renames its state dict into the transformers layout, translates model_config.yaml into the
transformers config and takes the vocabulary from the archive's tokenizer: one SentencePiece model, or the
aggregate one (a model per language, "spl_tokens" holding the prompt's special pieces, joined in the
config's order). NeMo rounds the embedding up to a multiple of 8 rows; rows past the vocabulary are never
produced by the tokenizer and are dropped. The decoder's position table is the archive's own (NeMo
interleaves sines and cosines, the transformers class concatenates them).
"""

import argparse
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap  # noqa: E402
import parakeet  # noqa: E402
from parakeet import BLOCK_RULES, NEMO_RULES, _check_encoder, _kind, _numpy  # noqa: E402

ENCODER_RULES = [
    ("model.encoder.subsampling.layers.{i}.weight", "enc.pre_encode.conv.{i}.weight"),
    ("model.encoder.subsampling.layers.{i}.bias", "enc.pre_encode.conv.{i}.bias"),
    ("model.encoder.subsampling.linear.weight", "enc.pre_encode.out.weight"),
    ("model.encoder.subsampling.linear.bias", "enc.pre_encode.out.bias"),
    ("model.encoder.layers.{i}.self_attn.bias_u", "enc.blocks.{i}.attn.pos_bias_u"),
    ("model.encoder.layers.{i}.self_attn.bias_v", "enc.blocks.{i}.attn.pos_bias_v"),
]
for _src, _dst in BLOCK_RULES:
    for _leaf in ("weight", "bias", "running_mean", "running_var"):
        ENCODER_RULES.append((f"model.encoder.layers.{{i}}.{_src}.{_leaf}", f"enc.blocks.{{i}}.{_dst}.{_leaf}"))

# The class has no encoder-to-decoder projection; a model with a narrower encoder carries one under this
# name (an nn.Linear from encoder to decoder width).
PROJECTION_RULES = [
    ("model.encoder_decoder_proj.weight", "enc.proj.weight"),
    ("model.encoder_decoder_proj.bias", "enc.proj.bias"),
]

DECODER_RULES = [
    ("model.decoder.embed_tokens.weight", "dec.embed.token.weight"),
    ("model.decoder.embedding_layernorm.weight", "dec.embed.norm.weight"),
    ("model.decoder.embedding_layernorm.bias", "dec.embed.norm.bias"),
    ("model.decoder.norm.weight", "dec.norm.weight"),
    ("model.decoder.norm.bias", "dec.norm.bias"),
    ("proj_out.weight", "dec.head.weight"),
    ("proj_out.bias", "dec.head.bias"),
]
for _src, _dst in (("input_layernorm", "norm1"), ("post_attention_layernorm", "norm2"),
                   ("final_layernorm", "norm3"), ("mlp.fc1", "ffn.up"), ("mlp.fc2", "ffn.down"),
                   *[(f"{a}.{m}_proj", f"{b}.{m}") for a, b in (("self_attn", "self_attn"),
                                                             ("encoder_attn", "cross_attn"))
                     for m in "qkvo"]):
    for _leaf in ("weight", "bias"):
        DECODER_RULES.append((f"model.decoder.layers.{{i}}.{_src}.{_leaf}", f"dec.layer.{{i}}.{_dst}.{_leaf}"))

IGNORED = ["model.encoder.layers.{i}.conv.norm.num_batches_tracked", "model.decoder.pos_emb.positional_embedding"]

SPECIAL = ["startoftranscript", "endoftext", "pad", "startofcontext", "nospeech", "pnc", "nopnc", "itn", "noitn",
           "timestamp", "notimestamp", "diarize", "nodiarize", "spkchange", "audioseparator", "transcribe",
           "translate"]
# Piece spellings of the special tokens that differ from "<|name|>".
SPELLING = {"pad": "<pad>", "spkchange": "<|spkchange|>", "nospeech": "<|nospeech|>"}

# The aggregate tokenizer's table of the prompt's special pieces.
SPECIAL_TABLE = "spl_tokens"

FRONTEND_DEFAULTS = dict(sampling_rate=16000, hop_length=160, n_fft=512, win_length=400, preemphasis=0.97)


def positional_table(length, channels):
    """The decoder's fixed sinusoidal table, already divided by sqrt(channels) as the class applies it."""
    if channels % 2:
        raise ValueError("the decoder width must be even")
    max_timescale = 10000 ** ((channels - 2) / channels)
    increment = np.log(max_timescale) / (channels // 2 - 1)
    inv = np.exp(-increment * np.arange(channels // 2, dtype=np.float32)).astype(np.float32)
    t = np.arange(length, dtype=np.float32)[:, None] * inv[None, :]
    return (np.concatenate([np.sin(t), np.cos(t)], axis=1) / math.sqrt(channels)).astype(np.float32)


def _check_decoder(dec):
    heads = int(dec["num_attention_heads"])
    if int(dec.get("num_key_value_heads") or heads) != heads:
        raise ValueError("grouped key/value heads are not supported")
    if int(dec.get("head_dim") or dec["hidden_size"] // heads) * heads != int(dec["hidden_size"]):
        raise ValueError(f"head_dim {dec.get('head_dim')} x {heads} heads must equal the width {dec['hidden_size']}")
    if dec.get("hidden_act", "relu") not in ("relu", "silu", "swish"):
        raise ValueError(f"decoder activation {dec['hidden_act']!r} is not relu, silu or swish")
    if not dec.get("attention_bias", True):
        raise ValueError("the model file needs the attention biases")


def tensors_of(state, config, positions=None):
    """Our tensor names and float32 arrays, the positional table included (`positions` where the checkpoint
    brings its own)."""
    named = {k: _numpy(v) for k, v in NameMap(ENCODER_RULES + PROJECTION_RULES + DECODER_RULES, IGNORED)
             .rename(state).items()}
    if "dec.head.weight" not in named:  # tied to the embedding
        named["dec.head.weight"] = named["dec.embed.token.weight"]
    dec = config["decoder_config"]
    shape = (int(dec["max_position_embeddings"]), int(dec["hidden_size"]))
    if positions is None:
        positions = positional_table(*shape)
    elif tuple(np.shape(positions)) != shape:
        raise ValueError(f"the position table is {tuple(np.shape(positions))}, the decoder needs {shape}")
    named["dec.embed.pos_enc"] = _numpy(positions)
    return named


def _special(piece):
    return piece == "<pad>" or (piece.startswith("<|") and piece.endswith("|>"))


class Vocabulary:
    """Pieces, scores and types of one SentencePiece model, or of several joined with their offsets."""

    def __init__(self, processors):
        self.pieces, self.scores, self.types, self.tables = [], [], [], []
        for code, sp in processors:
            self.tables.append((code, len(self.pieces), sp.get_piece_size()))
            for i in range(sp.get_piece_size()):
                self.pieces.append(sp.id_to_piece(i))
                self.scores.append(sp.get_score(i))
                # The prompt's special tokens are user-defined pieces in SentencePiece; ours are control tokens,
                # which decoding hides and a prefix cannot smuggle in. (The python module cannot tell
                # user-defined pieces apart, so they are known by their spelling.)
                self.types.append(2 if sp.is_unknown(i) else 3 if sp.is_control(i) or _special(self.pieces[-1]) else 1)
        self.single = len(processors) == 1 and processors[0][0] is None

    def find(self, piece):
        return self.pieces.index(piece) if piece in self.pieces else -1


def convert(state, config, out_path, processors, weight_type="f32", prompt_format="canary2", languages=(),
            pairs=(), frontend=None, variant=None, positions=None):
    """`processors`: [(None, sp)] for one vocabulary, or [(code, sp), ...] per language (the special
    pieces' table "spl_tokens" is not a language)."""
    enc, dec = config["encoder_config"], config["decoder_config"]
    _check_encoder(enc)
    _check_decoder(dec)
    if enc.get("scale_input", False):
        raise ValueError("the model file has no input scaling")
    tensors = tensors_of(state, config, positions)
    proj = "enc.proj.weight" in tensors
    if int(enc["hidden_size"]) != int(dec["hidden_size"]) and not proj:
        raise ValueError("encoder and decoder widths differ and the state has no encoder_decoder_proj")
    vocab = Vocabulary(processors)
    n_vocab = int(dec["vocab_size"])
    if len(vocab.pieces) != n_vocab:
        raise ValueError(f"the SentencePiece models hold {len(vocab.pieces)} pieces, the decoder {n_vocab}")
    front = dict(FRONTEND_DEFAULTS, **(frontend or {}))

    w = ModelWriter(out_path, "canary", weight_type)
    w.string("stt.variant", variant or os.path.basename(config.get("_name_or_path") or "") or "canary")
    w.tokens(vocab.pieces, vocab.types, vocab.scores)
    w.i32("tokenizer.ggml.bos_token_id", config.get("bos_token_id", 4))
    w.i32("tokenizer.ggml.eos_token_id", config.get("eos_token_id", 3))
    w.i32("tokenizer.ggml.padding_token_id", config.get("pad_token_id", 2))
    p = "stt.canary.encoder."
    for key, value in (("n_layers", enc["num_hidden_layers"]), ("d_model", enc["hidden_size"]),
                       ("n_heads", enc["num_attention_heads"]), ("d_ff", enc["intermediate_size"]),
                       ("conv_kernel", enc["conv_kernel_size"]), ("subsampling_factor", enc["subsampling_factor"]),
                       ("subsampling_channels", enc["subsampling_conv_channels"]),
                       ("pos_emb_max_len", enc.get("max_position_embeddings", 5000))):
        w.u32(p + key, value)
    w.boolean(p + "use_bias", enc.get("attention_bias", True))
    p = "stt.canary.decoder."
    for key, value in (("n_layers", dec["num_hidden_layers"]), ("d_model", dec["hidden_size"]),
                       ("n_heads", dec["num_attention_heads"]), ("d_ff", dec["intermediate_size"]),
                       ("max_position", dec["max_position_embeddings"]), ("vocab_size", n_vocab)):
        w.u32(p + key, value)
    w.string(p + "activation", dec.get("hidden_act", "relu"))
    w.boolean(p + "pre_ln", True)
    w.boolean(p + "learn_positional_encodings", False)
    w.boolean(p + "encoder_decoder_proj", proj)
    p = "stt.canary.tokenizer."
    w.string(p + "prompt_format", prompt_format)
    w.boolean(p + "single_sp", vocab.single)
    codes = [] if vocab.single else [c for c, _, _ in vocab.tables]
    if codes:
        w.string_array(p + "lang_codes", codes)
        w.i32_array(p + "lang_offsets", [o for _, o, _ in vocab.tables])
        w.i32_array(p + "lang_sizes", [s for _, _, s in vocab.tables])
    defaults = {"startoftranscript": config.get("bos_token_id", 4), "endoftext": config.get("eos_token_id", 3),
                "pad": config.get("pad_token_id", 2)}
    for name in SPECIAL:
        found = vocab.find(SPELLING.get(name, f"<|{name}|>"))
        if found < 0:
            found = defaults.get(name, -1)
        if found >= 0:
            w.i32(f"stt.canary.special.{name}_id", found)
    languages = list(dict.fromkeys([c for c in codes if c != SPECIAL_TABLE] + list(languages)))
    for code in languages:
        found = vocab.find(f"<|{code}|>")
        if found >= 0:
            w.i32(f"stt.canary.special.lang.{code}_id", found)
    if languages:
        w.string_array("general.languages", languages)
    if pairs:
        w.string_array("stt.translation.pairs", list(pairs))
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
    w.string("stt.frontend.pad_mode", "constant")

    for name, value in tensors.items():
        kind = "vector" if name == "dec.embed.pos_enc" else _kind(name, value)
        w.tensor(name, value, kind)
    w.close()


# NeMo's names for the tensors, in the transformers layout the rules above read.
NEMO_RULES_CANARY = [(src, "model." + dst) for src, dst in NEMO_RULES if src.startswith("encoder.")]
NEMO_RULES_CANARY += [(f"encoder_decoder_proj.{leaf}", f"model.encoder_decoder_proj.{leaf}") for leaf in ("weight", "bias")]
# NeMo's transformer decoder and token classifier, in the names of transformers' Canary and Cohere decoders.
NEMO_DECODER_RULES = [("transf_decoder._embedding.token_embedding.weight", "model.decoder.embed_tokens.weight"),
                      ("log_softmax.mlp.layer0.weight", "proj_out.weight"),
                      ("log_softmax.mlp.layer0.bias", "proj_out.bias")]
for _leaf in ("weight", "bias"):
    NEMO_DECODER_RULES += [(f"transf_decoder._embedding.layer_norm.{_leaf}", f"model.decoder.embedding_layernorm.{_leaf}"),
                           (f"transf_decoder._decoder.final_layer_norm.{_leaf}", f"model.decoder.norm.{_leaf}")]
    for _src, _dst in (("layer_norm_1", "input_layernorm"), ("layer_norm_2", "post_attention_layernorm"),
                       ("layer_norm_3", "final_layernorm"), ("third_sub_layer.dense_in", "mlp.fc1"),
                       ("third_sub_layer.dense_out", "mlp.fc2"),
                       *[(f"{a}.{n}", f"{b}.{m}_proj") for a, b in (("first_sub_layer", "self_attn"),
                                                                   ("second_sub_layer", "encoder_attn"))
                         for n, m in (("query_net", "q"), ("key_net", "k"), ("value_net", "v"), ("out_projection", "o"))]):
        NEMO_DECODER_RULES.append((f"transf_decoder._decoder.layers.{{i}}.{_src}.{_leaf}",
                                   f"model.decoder.layers.{{i}}.{_dst}.{_leaf}"))
NEMO_RULES_CANARY += NEMO_DECODER_RULES
NEMO_POSITIONS = "transf_decoder._embedding.position_embedding.pos_enc"
# The preprocessor's tables and the encoder's sinusoid table are not written.
NEMO_IGNORED_CANARY = ["preprocessor.featurizer.window", "preprocessor.featurizer.fb", "encoder.pos_enc.pe",
                       "encoder.layers.{i}.conv.batch_norm.num_batches_tracked", NEMO_POSITIONS]
# The rows the vocabulary fills; NeMo pads the embedding and the head to a multiple of 8.
VOCAB_ROWS = ["model.decoder.embed_tokens.weight", "proj_out.weight", "proj_out.bias"]


def _nemo_member_name(reference):
    """The archive member a config path names: "nemo:<hash>_tokenizer.model" or a plain path."""
    if not isinstance(reference, str) or not reference:
        raise ValueError(f"tokenizer model_path {reference!r} is not a path")
    return os.path.basename(reference[len("nemo:"):] if reference.startswith("nemo:") else reference)


def _nemo_tokenizers(cfg):
    """[(code or None, member name)] of the archive's SentencePiece models, in the aggregate's order."""
    tok = cfg.get("tokenizer") or {}
    kind = str(tok.get("type", "")).lower()
    if kind == "bpe":
        return [(None, _nemo_member_name(tok.get("model_path", "tokenizer.model")))]
    if kind != "agg":
        raise ValueError(f"tokenizer type {tok.get('type')!r}: only SentencePiece (bpe) and aggregate (agg) are supported")
    langs = tok.get("langs") or {}
    if not langs:
        raise ValueError("the aggregate tokenizer lists no languages")
    out = []
    for code, sub in langs.items():
        if str((sub or {}).get("type", "")).lower() != "bpe":
            raise ValueError(f"tokenizer {code!r} is not a SentencePiece (bpe) model")
        out.append((str(code), _nemo_member_name(sub.get("model_path"))))
    return out


def config_from_nemo(cfg):
    """The transformers config and front end a NeMo EncDecMultiTaskModel's model_config.yaml describes."""
    if ((cfg.get("transf_encoder") or {}).get("num_layers") or 0) > 0:
        raise ValueError("a transformer encoder between the encoder and the decoder is not supported")
    # The FastConformer's translation is Parakeet's (the vocabulary size does not matter here).
    parakeet_config, frontend = parakeet.config_from_nemo(cfg, 1)
    dec_cfg = (cfg.get("transf_decoder") or {}).get("config_dict") or {}
    if dec_cfg.get("learn_positional_encodings", False):
        raise ValueError("learnt decoder positions are not supported")
    if not dec_cfg.get("pre_ln", False):
        raise ValueError("only a pre-norm decoder is supported")
    head = cfg.get("head") or {}
    if int(head.get("num_layers", 1)) != 1:
        raise ValueError("only a one-layer output head is supported")
    hidden = int(dec_cfg["hidden_size"])
    decoder = {"hidden_size": hidden, "num_hidden_layers": int(dec_cfg["num_layers"]),
               "num_attention_heads": int(dec_cfg["num_attention_heads"]), "intermediate_size": int(dec_cfg["inner_size"]),
               "max_position_embeddings": int(dec_cfg.get("max_sequence_length", 512)),
               "hidden_act": dec_cfg.get("hidden_act", "relu")}
    return {"encoder_config": parakeet_config["encoder_config"], "decoder_config": decoder}, frontend


def from_nemo(path):
    """State dict (transformers names), config, front end, processors, prompt format and position table of
    a .nemo archive."""
    import io
    import tarfile

    import sentencepiece
    import torch
    import yaml

    with tarfile.open(path) as tar:
        files = {os.path.basename(m.name): m for m in tar.getmembers() if m.isfile()}

        def member(name, suffix=False):
            found = files.get(name) or (next((m for base, m in files.items() if base.endswith("_" + name)), None)
                                        if suffix else None)
            if found is None:
                raise ValueError(f"{path} has no {name}")
            return tar.extractfile(found).read()
        cfg = yaml.safe_load(member("model_config.yaml", True))
        state = torch.load(io.BytesIO(member("model_weights.ckpt", True)), map_location="cpu", weights_only=True)
        processors = [(code, sentencepiece.SentencePieceProcessor(model_proto=member(name)))
                      for code, name in _nemo_tokenizers(cfg)]
    config, frontend = config_from_nemo(cfg)
    if NEMO_POSITIONS not in state:
        raise ValueError(f"source lacks tensors: {NEMO_POSITIONS}")
    positions = state[NEMO_POSITIONS]
    state = dict(NameMap(NEMO_RULES_CANARY, NEMO_IGNORED_CANARY).rename(state))
    n_pieces = sum(sp.get_piece_size() for _, sp in processors)
    for name in VOCAB_ROWS:
        if name in state:
            if state[name].shape[0] < n_pieces:
                raise ValueError(f"{name} has {state[name].shape[0]} rows, the vocabulary {n_pieces} pieces")
            state[name] = state[name][:n_pieces]
    config["decoder_config"]["vocab_size"] = n_pieces
    vocab = Vocabulary(processors)
    for key, piece in (("bos_token_id", "<|startoftranscript|>"), ("eos_token_id", "<|endoftext|>"),
                       ("pad_token_id", "<pad>")):
        if vocab.find(piece) >= 0:
            config[key] = vocab.find(piece)
    prompt_format = cfg.get("prompt_format", "canary")
    if prompt_format not in ("canary", "canary2"):
        raise ValueError(f"prompt format {prompt_format!r} is not canary or canary2")
    return state, config, frontend, processors, prompt_format, positions


def _load_dir(model_dir):
    from safetensors.numpy import load_file

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    state = load_file(os.path.join(model_dir, "model.safetensors"))
    frontend = None
    pre = os.path.join(model_dir, "preprocessor_config.json")
    if os.path.exists(pre):
        with open(pre, encoding="utf-8") as f:
            frontend = {k: v for k, v in json.load(f).items() if k in FRONTEND_DEFAULTS}
    return state, config, frontend


def main():
    import sentencepiece as spm

    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--sp", action="append", help="MODEL, or CODE=MODEL once per language (not for a .nemo)")
    ap.add_argument("--type", choices=TYPES, default="f32")
    ap.add_argument("--prompt-format", choices=("canary", "canary2"), default="canary2")
    args = ap.parse_args()
    if args.model_dir.endswith(".nemo"):
        state, config, frontend, processors, prompt_format, positions = from_nemo(args.model_dir)
        convert(state, config, args.out, processors, args.type, prompt_format, frontend=frontend,
                variant=os.path.splitext(os.path.basename(args.model_dir))[0], positions=positions)
        print("wrote", args.out)
        return
    if not args.sp:
        raise SystemExit("a transformers checkpoint needs --sp")
    processors = []
    for entry in args.sp:
        code, _, path = entry.rpartition("=")
        processors.append((code or None, spm.SentencePieceProcessor(model_file=path)))
    if len(processors) > 1 and any(code is None for code, _ in processors):
        raise SystemExit("several SentencePiece models need CODE=MODEL each")
    state, config, frontend = _load_dir(args.model_dir)
    convert(state, config, args.out, processors, args.type, args.prompt_format, frontend=frontend)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
