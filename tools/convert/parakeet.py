"""Parakeet (FastConformer with a TDT, RNN-T or CTC head) from a transformers checkpoint to our GGUF.

    python tools/convert/parakeet.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is what `save_pretrained` writes for ParakeetForTDT, ParakeetForRNNT, ParakeetForCTC or the
cache-aware streaming NemotronAsrStreamingForRNNT:
config.json and model.safetensors, with tokenizer.json and preprocessor_config.json beside them when the
processor was saved too. `convert()` takes the same as a state dict and a config dict, for tests.

A voice-activity head for long audio (transformers has none) comes in beside the model: its state dict
under "vad." (proj: Linear(d_model, hidden), ctx: Conv1d(hidden, hidden, kernel), out: Linear(hidden, 1);
SiLU after the first two, a sigmoid at the end) and its settings in `vad` (VAD_DEFAULTS names them).
With --vad-head FILE the command line reads both from a torch file {"state": ..., "settings": ...}.

A NeMo archive (MODEL.nemo in place of MODEL_DIR) of an offline FastConformer TDT, RNN-T or CTC model
(EncDecRNNTBPEModel, EncDecCTCModelBPE, EncDecHybridRNNTCTCBPEModel, whose CTC decoder is left out) is read
as NVIDIA publishes it: `from_nemo()` renames its state dict into the transformers layout and translates
model_config.yaml into the transformers config; the pieces come from its SentencePiece tokenizer.model.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402

HEADS = {"parakeet_tdt": "tdt", "parakeet_rnnt": "rnnt", "parakeet_ctc": "ctc", "nemotron_asr_streaming": "rnnt",
         "nemotron3_5_asr": "rnnt"}
# Cache-aware streaming encoders: causal subsampling, a layer-normed causal convolution module and
# chunked-limited attention over a sliding window.
CACHE_AWARE = {"nemotron_asr_streaming", "nemotron3_5_asr"}
# Language prompts: a one-hot prompt beside every encoder frame, fused back to d_model by a ReLU MLP.
PROMPT_RULES = [(f"prompt_projector.linear_{i}.{leaf}", f"prompt.mlp.{j}.{leaf}")
                for i, j in ((1, 0), (2, 2)) for leaf in ("weight", "bias")]

ENCODER_RULES = [
    ("encoder.subsampling.layers.{i}.weight", "enc.pre_encode.conv.{i}.weight"),
    ("encoder.subsampling.layers.{i}.bias", "enc.pre_encode.conv.{i}.bias"),
    ("encoder.subsampling.linear.weight", "enc.pre_encode.out.weight"),
    ("encoder.subsampling.linear.bias", "enc.pre_encode.out.bias"),
]
BLOCK_RULES = [
    ("feed_forward1.linear1", "ff1.linear1"), ("feed_forward1.linear2", "ff1.linear2"),
    ("feed_forward2.linear1", "ff2.linear1"), ("feed_forward2.linear2", "ff2.linear2"),
    ("self_attn.q_proj", "attn.linear_q"), ("self_attn.k_proj", "attn.linear_k"),
    ("self_attn.v_proj", "attn.linear_v"), ("self_attn.o_proj", "attn.linear_out"),
    ("self_attn.relative_k_proj", "attn.linear_pos"),
    ("conv.pointwise_conv1", "conv.pointwise1"), ("conv.depthwise_conv", "conv.depthwise"),
    ("conv.pointwise_conv2", "conv.pointwise2"), ("conv.norm", "conv.bn"),
    ("norm_feed_forward1", "norm_ff1"), ("norm_self_att", "norm_attn"), ("norm_conv", "norm_conv"),
    ("norm_feed_forward2", "norm_ff2"), ("norm_out", "norm_out"),
]
for src, dst in BLOCK_RULES:
    for leaf in ("weight", "bias", "running_mean", "running_var"):
        ENCODER_RULES.append((f"encoder.layers.{{i}}.{src}.{leaf}", f"enc.blocks.{{i}}.{dst}.{leaf}"))
ENCODER_RULES += [
    ("encoder.layers.{i}.self_attn.bias_u", "enc.blocks.{i}.attn.pos_bias_u"),
    ("encoder.layers.{i}.self_attn.bias_v", "enc.blocks.{i}.attn.pos_bias_v"),
]
# The streaming subsampling names its stem and its depthwise-separable stages; they take the places of the
# offline stack's convolutions 0, (2, 3) and (5, 6).
CACHE_AWARE_RULES = [rule for rule in ENCODER_RULES if not rule[0].startswith("encoder.subsampling.layers.")]
for leaf in ("weight", "bias"):
    CACHE_AWARE_RULES.append((f"encoder.subsampling.conv_in.{leaf}", f"enc.pre_encode.conv.0.{leaf}"))
    for stage, (dw, pw) in enumerate(((2, 3), (5, 6))):
        CACHE_AWARE_RULES.append((f"encoder.subsampling.layers.{stage}.depthwise_conv.{leaf}",
                                  f"enc.pre_encode.conv.{dw}.{leaf}"))
        CACHE_AWARE_RULES.append((f"encoder.subsampling.layers.{stage}.pointwise_conv.{leaf}",
                                  f"enc.pre_encode.conv.{pw}.{leaf}"))
TRANSDUCER_RULES = [
    ("decoder.embedding.weight", "pred.embed.weight"),
    ("decoder.lstm.weight_ih_l{i}", "pred.lstm.{i}.Wx"),
    ("decoder.lstm.weight_hh_l{i}", "pred.lstm.{i}.Wh"),
    # The two LSTM biases are summed into pred.lstm.{i}.bias below.
    ("decoder.lstm.bias_ih_l{i}", "pred.lstm.{i}.bias_ih"),
    ("decoder.lstm.bias_hh_l{i}", "pred.lstm.{i}.bias_hh"),
    ("encoder_projector.weight", "joint.enc.weight"), ("encoder_projector.bias", "joint.enc.bias"),
    ("decoder.decoder_projector.weight", "joint.pred.weight"),
    ("decoder.decoder_projector.bias", "joint.pred.bias"),
    ("joint.head.weight", "joint.out.weight"), ("joint.head.bias", "joint.out.bias"),
]
CTC_RULES = [("ctc_head.weight", "head.ctc.weight"), ("ctc_head.bias", "head.ctc.bias")]
VAD_RULES = [(f"vad.{part}.{leaf}", f"vad.{part}.{leaf}") for part in ("proj", "ctx", "out") for leaf in ("weight", "bias")]
# Settings of the VAD head and the long-form segmenter, written under stt.parakeet.
VAD_DEFAULTS = dict(speech_threshold=0.5, min_speech_seconds=0.1, min_gap_seconds=0.1, max_segment_seconds=30.0,
                    min_segment_seconds=1.0, min_pause_seconds=0.2, scan_block_seconds=120.0)
IGNORED = ["encoder.layers.{i}.conv.norm.num_batches_tracked"]

FRONTEND_DEFAULTS = dict(sampling_rate=16000, hop_length=160, n_fft=512, win_length=400, preemphasis=0.97)


def _numpy(value):
    if hasattr(value, "detach"):
        value = value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def _head_of(config):
    kind = HEADS.get(config.get("model_type"))
    if kind is None:
        raise ValueError(f"model_type {config.get('model_type')!r} is not one of {', '.join(HEADS)}")
    return kind


def _check_encoder(enc):
    if enc.get("hidden_act", "silu") != "silu":
        raise ValueError(f"encoder activation {enc['hidden_act']!r}: only silu is supported")
    if enc.get("attention_bias", True) != enc.get("convolution_bias", True):
        raise ValueError("attention_bias and convolution_bias differ; the model file has one bias switch")
    if enc.get("subsampling_conv_kernel_size", 3) != 3 or enc.get("subsampling_conv_stride", 2) != 2:
        raise ValueError("only 3x3, stride-2 subsampling convolutions are supported")
    if enc.get("subsampling_factor", 8) != 8:
        raise ValueError("only 8x subsampling is supported")
    if enc.get("num_key_value_heads", enc["num_attention_heads"]) != enc["num_attention_heads"]:
        raise ValueError("grouped key/value heads are not supported")


def tensors_of(state, config):
    """Our tensor names and float32 arrays for a transformers Parakeet state dict (and a VAD head's)."""
    head = _head_of(config)
    encoder = CACHE_AWARE_RULES if config.get("model_type") in CACHE_AWARE else ENCODER_RULES
    rules = encoder + (CTC_RULES if head == "ctc" else TRANSDUCER_RULES) + VAD_RULES
    if "num_prompts" in config:
        rules = rules + PROMPT_RULES
    named = {k: _numpy(v) for k, v in NameMap(rules, IGNORED).rename(state).items()}
    if any(k.startswith("vad.") for k in named):
        require(named, [dst for _, dst in VAD_RULES])
        # The two linear layers are stored as kernel-1 convolutions, [out, in, 1].
        for name in ("vad.proj.weight", "vad.out.weight"):
            named[name] = named[name].reshape(named[name].shape + (1,))
    if head != "ctc":
        for i in range(int(config["num_decoder_layers"])):
            p = f"pred.lstm.{i}."
            require(named, [p + "bias_ih", p + "bias_hh"])
            named[p + "bias"] = named.pop(p + "bias_ih") + named.pop(p + "bias_hh")
    return named


def _pieces(model_dir, n_pieces):
    """Pieces, scores and types from tokenizer.json; placeholders where the processor was not saved."""
    path = os.path.join(model_dir, "tokenizer.json") if model_dir else None
    if path is None or not os.path.exists(path):
        pieces = ["<unk>"] + [f"<tok{i}>" for i in range(1, n_pieces)]
        return pieces, None, [2] + [1] * (n_pieces - 1)
    with open(path, encoding="utf-8") as f:
        tok = json.load(f)
    model = tok["model"]
    if model.get("type") == "Unigram":
        pieces = [p for p, _ in model["vocab"]]
        scores = [s for _, s in model["vocab"]]
    else:
        vocab = model["vocab"]
        pieces = [None] * len(vocab)
        for piece, index in vocab.items():
            pieces[index] = piece
        scores = None
    special = {t["content"] for t in tok.get("added_tokens", []) if t.get("special")}
    unk = model.get("unk_token", "<unk>")
    pieces = pieces[:n_pieces]
    if len(pieces) != n_pieces or any(p is None for p in pieces):
        raise ValueError(f"tokenizer.json has {len(pieces)} usable pieces, the model {n_pieces}")
    types = [2 if p == unk else 3 if p in special else 1 for p in pieces]
    return pieces, scores[:n_pieces] if scores else None, types


def _streaming_keys(w, p, config, enc, buffered):
    """Attention style, contexts and menus of a streaming encoder."""
    if config.get("model_type") in CACHE_AWARE:
        left = int(enc["sliding_window"]) - 1
        menu = [int(r) for r in config.get("lookahead_menu") or [enc["default_num_lookahead_tokens"]]]
        if menu[0] != enc["default_num_lookahead_tokens"]:
            raise ValueError("the lookahead menu must start with default_num_lookahead_tokens")
        w.string(p + "encoder.att_context_style", "chunked_limited")
        w.i32(p + "encoder.att_context_left", left)
        w.i32(p + "encoder.att_context_right", menu[0])
        w.i32_array(p + "encoder.att_context_size_choices", [v for r in menu for v in (left, r)])
        w.i32(p + "encoder.conv_context_left", int(enc["conv_kernel_size"]) - 1)
        w.i32(p + "encoder.conv_context_right", 0)
        w.string(p + "encoder.conv_norm_type", "layer_norm")
        # The class's first chunk is 1 + 8 r mel frames.
        w.i32(p + "encoder.streaming.sampling_frames_first", 1)
        if "num_prompts" in config:
            # The processor holds the locale -> prompt map; a config dict carries it as "prompt_dictionary".
            prompts = config.get("prompt_dictionary") or {}
            if not prompts:
                raise ValueError("a prompt model needs its prompt_dictionary (locale -> prompt index)")
            w.u32(p + "prompt.num_prompts", config["num_prompts"])
            w.u32(p + "prompt.hidden", config["prompt_intermediate_size"])
            w.string(p + "prompt.field", "target_lang")
            w.string(p + "prompt.activation", "relu")
            w.string_array(p + "prompt.dictionary.locales", list(prompts))
            w.i32_array(p + "prompt.dictionary.indices", [int(v) for v in prompts.values()])
            w.u32(p + "prompt.auto_id", config.get("default_prompt_id", 0))
    elif buffered is not None:
        w.string(p + "encoder.att_context_style", "chunked_limited_with_rc")
        for side in ("left", "chunk", "right"):
            w.i32_array(p + f"encoder.att_chunk_{side}_choices", [int(v) for v in buffered[side]])


# NeMo's names for the tensors, in the transformers layout the rules above read.
NEMO_RULES = [
    ("encoder.pre_encode.conv.{i}.weight", "encoder.subsampling.layers.{i}.weight"),
    ("encoder.pre_encode.conv.{i}.bias", "encoder.subsampling.layers.{i}.bias"),
    ("encoder.pre_encode.out.weight", "encoder.subsampling.linear.weight"),
    ("encoder.pre_encode.out.bias", "encoder.subsampling.linear.bias"),
    ("encoder.layers.{i}.self_attn.pos_bias_u", "encoder.layers.{i}.self_attn.bias_u"),
    ("encoder.layers.{i}.self_attn.pos_bias_v", "encoder.layers.{i}.self_attn.bias_v"),
    ("decoder.prediction.embed.weight", "decoder.embedding.weight"),
    ("joint.joint_net.{i}.weight", "joint.head.weight"), ("joint.joint_net.{i}.bias", "joint.head.bias"),
    ("decoder.decoder_layers.0.weight", "ctc_head.weight"), ("decoder.decoder_layers.0.bias", "ctc_head.bias"),
]
for leaf in ("weight", "bias"):
    NEMO_RULES += [("joint.enc." + leaf, "encoder_projector." + leaf), ("joint.pred." + leaf, "decoder.decoder_projector." + leaf)]
for src, dst in (("linear_q", "q_proj"), ("linear_k", "k_proj"), ("linear_v", "v_proj"), ("linear_out", "o_proj"),
                 ("linear_pos", "relative_k_proj")):
    for leaf in ("weight", "bias"):
        NEMO_RULES.append((f"encoder.layers.{{i}}.self_attn.{src}.{leaf}", f"encoder.layers.{{i}}.self_attn.{dst}.{leaf}"))
for leaf in ("weight", "bias", "running_mean", "running_var", "num_batches_tracked"):
    NEMO_RULES.append((f"encoder.layers.{{i}}.conv.batch_norm.{leaf}", f"encoder.layers.{{i}}.conv.norm.{leaf}"))
for part in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
    NEMO_RULES.append((f"decoder.prediction.dec_rnn.lstm.{part}_l{{i}}", f"decoder.lstm.{part}_l{{i}}"))
for src in ("norm_feed_forward1", "feed_forward1.linear1", "feed_forward1.linear2", "norm_conv", "conv.pointwise_conv1",
            "conv.depthwise_conv", "conv.pointwise_conv2", "norm_self_att", "norm_feed_forward2",
            "feed_forward2.linear1", "feed_forward2.linear2", "norm_out"):
    for leaf in ("weight", "bias"):
        NEMO_RULES.append((f"encoder.layers.{{i}}.{src}.{leaf}", f"encoder.layers.{{i}}.{src}.{leaf}"))
# The preprocessor's tables, the sinusoid table and a hybrid model's CTC decoder are not written.
NEMO_IGNORED = ["preprocessor.featurizer.window", "preprocessor.featurizer.fb", "encoder.pos_enc.pe",
                "ctc_decoder.decoder_layers.0.weight", "ctc_decoder.decoder_layers.0.bias"]


def _nemo_kind(cfg):
    if "joint" not in cfg:
        return "parakeet_ctc"
    tdt = (cfg.get("loss") or {}).get("loss_name") == "tdt" or int(cfg["joint"].get("num_extra_outputs", 0) or 0) > 0
    return "parakeet_tdt" if tdt else "parakeet_rnnt"


def config_from_nemo(cfg, n_pieces):
    """The transformers config a NeMo model_config.yaml describes (an offline FastConformer)."""
    enc, pre = cfg["encoder"], cfg["preprocessor"]
    if enc.get("subsampling", "dw_striding") != "dw_striding":
        raise ValueError(f"subsampling {enc.get('subsampling')!r}: only dw_striding is supported")
    if enc.get("self_attention_model", "rel_pos") != "rel_pos" or list(enc.get("att_context_size") or [-1, -1]) != [-1, -1]:
        raise ValueError("only offline rel_pos attention is supported (no cache-aware .nemo models)")
    if enc.get("conv_norm_type", "batch_norm") != "batch_norm" or not enc.get("untie_biases", True):
        raise ValueError("only batch-norm convolution modules with per-layer position biases are supported")
    if pre.get("normalize", "per_feature") != "per_feature" or int(pre.get("features", enc["feat_in"])) != int(enc["feat_in"]):
        raise ValueError("only per-feature normalised features of the encoder's width are supported")
    d = int(enc["d_model"])
    config = {
        "model_type": _nemo_kind(cfg), "vocab_size": n_pieces + 1, "blank_token_id": n_pieces,
        "encoder_config": {
            "hidden_act": "silu", "attention_bias": enc.get("use_bias", True), "convolution_bias": enc.get("use_bias", True),
            "subsampling_conv_kernel_size": enc.get("subsampling_conv_kernel_size", 3),
            "subsampling_conv_stride": enc.get("subsampling_conv_stride", 2),
            "subsampling_factor": enc.get("subsampling_factor", 8), "num_hidden_layers": enc["n_layers"],
            "hidden_size": d, "num_attention_heads": enc["n_heads"],
            "intermediate_size": d * int(enc.get("ff_expansion_factor", 4)),
            "conv_kernel_size": enc.get("conv_kernel_size", 31),
            "subsampling_conv_channels": enc.get("subsampling_conv_channels", 256),
            "max_position_embeddings": enc.get("pos_emb_max_len", 5000), "scale_input": enc.get("xscaling", True),
            "num_mel_bins": enc["feat_in"],
        },
    }
    if config["model_type"] != "parakeet_ctc":
        pred, joint = cfg["decoder"]["prednet"], cfg["joint"]["jointnet"]
        if int(joint["joint_hidden"]) != int(pred["pred_hidden"]):
            raise ValueError("the joint's hidden width must be the predictor's")
        decoding = cfg.get("decoding") or {}
        config.update(decoder_hidden_size=pred["pred_hidden"], num_decoder_layers=pred.get("pred_rnn_layers", 1),
                      hidden_act=joint.get("activation", "relu"),
                      max_symbols_per_step=(decoding.get("greedy") or {}).get("max_symbols", 10))
        if config["model_type"] == "parakeet_tdt":
            config["durations"] = list(decoding.get("durations") or cfg["model_defaults"]["tdt_durations"])
    sr = int(pre.get("sample_rate", 16000))
    frontend = dict(sampling_rate=sr, hop_length=int(round(float(pre.get("window_stride", 0.01)) * sr)),
                    n_fft=int(pre.get("n_fft", 512)), win_length=int(round(float(pre.get("window_size", 0.025)) * sr)),
                    preemphasis=float(pre.get("preemph", 0.97) if pre.get("preemph", 0.97) is not None else 0.0))
    return config, frontend


def from_nemo(path):
    """State dict (transformers names), config, front end and (pieces, types, scores) of a .nemo archive."""
    import io
    import tarfile

    import sentencepiece
    import torch
    import yaml

    with tarfile.open(path) as tar:
        def member(suffix):
            for m in tar.getmembers():
                base = os.path.basename(m.name)
                if m.isfile() and (base == suffix or base.endswith("_" + suffix)):
                    return tar.extractfile(m).read()
            raise ValueError(f"{path} has no {suffix}")
        cfg = yaml.safe_load(member("model_config.yaml"))
        state = torch.load(io.BytesIO(member("model_weights.ckpt")), map_location="cpu", weights_only=True)
        sp = sentencepiece.SentencePieceProcessor(model_proto=member("tokenizer.model"))
    n = sp.get_piece_size()
    pieces = [sp.id_to_piece(i) for i in range(n)]
    types = [2 if sp.is_unknown(i) else 3 if sp.is_control(i) else 1 for i in range(n)]
    scores = [sp.get_score(i) for i in range(n)]
    config, frontend = config_from_nemo(cfg, n)
    state = {name: value for name, value in NameMap(NEMO_RULES, NEMO_IGNORED).rename(state).items()}
    return state, config, frontend, (pieces, types, scores)


def convert(state, config, out_path, weight_type="f32", model_dir=None, frontend=None, pieces=None, variant=None,
            vad=None, buffered=None, vocabulary=None):
    """`buffered` ({"left", "chunk", "right"}: menus in encoder frames) marks a model for buffered streaming;
    a cache-aware config may carry its right-context menu in "lookahead_menu". `vocabulary` gives the
    pieces with their types and scores, as a SentencePiece model holds them."""
    head = _head_of(config)
    enc = config["encoder_config"]
    _check_encoder(enc)
    tensors = tensors_of(state, config)
    front = dict(FRONTEND_DEFAULTS, **(frontend or {}))
    n_classes = int(config["vocab_size"])  # the blank is the last class
    blank = config.get("blank_token_id", config.get("pad_token_id", n_classes - 1))
    if blank != n_classes - 1:
        raise ValueError(f"blank id {blank}: the model file expects the blank as the last class ({n_classes - 1})")

    w = ModelWriter(out_path, "parakeet", weight_type)
    w.string("stt.variant", variant or os.path.basename(config.get("_name_or_path") or "") or f"parakeet-{head}")
    if vocabulary is not None:
        pieces, types, scores = vocabulary
    elif pieces is None:
        pieces, scores, types = _pieces(model_dir, n_classes - 1)
    else:
        scores, types = None, [2 if p == "<unk>" else 1 for p in pieces]
    w.tokens(pieces, types, scores)
    p = "stt.parakeet."
    w.string(p + "head_kind", head)
    for key, value in (("n_layers", enc["num_hidden_layers"]), ("d_model", enc["hidden_size"]),
                       ("n_heads", enc["num_attention_heads"]), ("d_ff", enc["intermediate_size"]),
                       ("conv_kernel", enc["conv_kernel_size"]), ("subsampling_factor", enc["subsampling_factor"]),
                       ("subsampling_channels", enc["subsampling_conv_channels"]),
                       ("pos_emb_max_len", enc.get("max_position_embeddings", 5000))):
        w.u32(p + "encoder." + key, value)
    w.boolean(p + "encoder.use_bias", enc.get("attention_bias", True))
    w.boolean(p + "encoder.xscaling", enc.get("scale_input", True))
    _streaming_keys(w, p, config, enc, buffered)
    if head != "ctc":
        hidden = int(config["decoder_hidden_size"])
        durations = list(config.get("durations", [])) if head == "tdt" else []
        w.u32(p + "predictor.hidden", hidden)
        w.u32(p + "predictor.n_layers", config["num_decoder_layers"])
        w.u32(p + "predictor.vocab", n_classes)
        w.u32(p + "joint.hidden", hidden)
        w.u32(p + "joint.num_extra_outputs", len(durations))
        w.string(p + "joint.activation", config.get("hidden_act", "relu"))
        if head == "tdt":
            w.i32_array(p + "tdt.durations", durations)
            w.u32(p + "tdt.max_symbols", config.get("max_symbols_per_step", 10))
    w.string("stt.frontend.type", "mel")
    w.u32("stt.frontend.num_mels", enc["num_mel_bins"])
    w.u32("stt.frontend.sample_rate", front["sampling_rate"])
    w.u32("stt.frontend.n_fft", front["n_fft"])
    w.u32("stt.frontend.win_length", front["win_length"])
    w.u32("stt.frontend.hop_length", front["hop_length"])
    w.string("stt.frontend.window", "hann")
    # The streaming class takes its log-mel features as they come.
    w.string("stt.frontend.normalize", "none" if config.get("model_type") in CACHE_AWARE else "per_feature")
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", front["preemphasis"])
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", front["sampling_rate"] / 2)
    has_vad = any(k.startswith("vad.") for k in tensors)
    if has_vad != (vad is not None):
        raise ValueError("a VAD head needs both its tensors and its settings")
    if has_vad:
        hidden, kernel = tensors["vad.ctx.weight"].shape[0], tensors["vad.ctx.weight"].shape[2]
        if tensors["vad.proj.weight"].shape != (hidden, enc["hidden_size"], 1) or kernel % 2 != 1:
            raise ValueError("the VAD head must map d_model to its hidden width with an odd context kernel")
        settings = dict(VAD_DEFAULTS, **vad)
        unknown = set(settings) - set(VAD_DEFAULTS)
        if unknown:
            raise ValueError("unknown VAD settings: " + ", ".join(sorted(unknown)))
        w.u32(p + "vad.hidden", hidden)
        w.u32(p + "vad.context_kernel", kernel)
        w.string(p + "vad.activation", "silu")
        for key in ("speech_threshold", "min_speech_seconds", "min_gap_seconds"):
            w.f32(p + "vad." + key, settings[key])
        for key in ("max_segment_seconds", "min_segment_seconds", "min_pause_seconds", "scan_block_seconds"):
            w.f32(p + "segmenter." + key, settings[key])

    for name, value in tensors.items():
        w.tensor(name, value, _kind(name, value))
    w.close()


def _kind(name, value):
    """How the loader binds each tensor: convolutions F32 or F16, attention biases F32."""
    if value.ndim < 2 or name.endswith(("pos_bias_u", "pos_bias_v")):
        return "vector"
    if (name.startswith(("enc.pre_encode.conv.", "vad.")) or ".conv.point" in name
            or ".conv.depthwise" in name):
        return "conv"
    return "matrix"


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
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--type", choices=TYPES, default="f32")
    ap.add_argument("--vad-head", help='torch file {"state": VAD state dict, "settings": dict}')
    args = ap.parse_args()
    vocabulary = variant = None
    if args.model_dir.endswith(".nemo"):
        state, config, frontend, vocabulary = from_nemo(args.model_dir)
        variant = os.path.splitext(os.path.basename(args.model_dir))[0]
    else:
        state, config, frontend = _load_dir(args.model_dir)
    vad = None
    if args.vad_head:
        import torch

        head = torch.load(args.vad_head, weights_only=True)
        state = dict(state, **{"vad." + k: v for k, v in head["state"].items()})
        vad = head["settings"]
    convert(state, config, args.out, args.type, model_dir=args.model_dir, frontend=frontend, vad=vad,
            variant=variant, vocabulary=vocabulary)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
