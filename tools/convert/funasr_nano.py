"""FunASR-Nano (SAN-M encoder, transformer adaptor, Qwen3 decoder with a tied head) from FunASR's published
folder or a transformers checkpoint to our GGUF.

    python tools/convert/funasr_nano.py MODEL_DIR OUT.gguf [--type f32|f16|q8_0]

MODEL_DIR is FunASR's published folder: model.pt (the FunASRNano state dict: `audio_encoder.` in
SenseVoice's names with q, k and v joined, `audio_adaptor.` in FunASR's transformer names, `llm.` the
Qwen3 model), config.yaml (model FunASRNano: encoder, adaptor and front-end settings) and the LLM's
folder Qwen3-0.6B/ (config.json for its geometry, tokenizer.json for the vocabulary the LLM speaks,
tokenizer_config.json for its chat template). multilingual.tiktoken beside them is not read: the model's
prompt and output are Qwen3's pieces.

Or MODEL_DIR is what `save_pretrained` writes for FunAsrNanoForConditionalGeneration: config.json and
model.safetensors, with tokenizer.json (a byte-level BPE vocabulary with its merges and added tokens) and
preprocessor_config.json beside them when the processor was saved too. `convert()` takes a state dict and
a config dict, for tests.

The encoder's one list of layers is split into the first layer, the transcription layers and the
timestamp layers, the two layers that normalise their output giving the after- and tp-norms; the
encoder's q, k and v projections are joined into one, the adaptor's and the decoder's are kept apart.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gguf_out import TYPES, ModelWriter  # noqa: E402
from names import NameMap, require  # noqa: E402
import sensevoice  # noqa: E402  (the same SAN-M stack and its layer split)
from qwen3_asr import vocabulary  # noqa: E402  (the same byte-level BPE tokenizer.json)

ENC = "model.audio_tower."
PROJ = "model.multi_modal_projector."
LM = "model.language_model."

RULES = [
    (f"{PROJ}linear_1.weight", "adaptor.linear1.weight"), (f"{PROJ}linear_1.bias", "adaptor.linear1.bias"),
    (f"{PROJ}linear_2.weight", "adaptor.linear2.weight"), (f"{PROJ}linear_2.bias", "adaptor.linear2.bias"),
    (f"{LM}embed_tokens.weight", "dec.token_embd.weight"),
    (f"{LM}norm.weight", "dec.output_norm.weight"),
]
for src, dst in (("input_layernorm", "norm_attn"), ("post_attention_layernorm", "norm_ffn"),
                 ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"), ("self_attn.v_proj", "attn.v"),
                 ("self_attn.o_proj", "attn.out"), ("mlp.fc1", "ffn.fc1"), ("mlp.fc2", "ffn.fc2")):
    for leaf in ("weight", "bias"):
        RULES.append((f"{PROJ}layers.{{i}}.{src}.{leaf}", f"adaptor.blocks.{{i}}.{dst}.{leaf}"))
for src, dst in (("input_layernorm", "norm_attn"), ("post_attention_layernorm", "norm_ffn"),
                 ("self_attn.q_proj", "attn.q"), ("self_attn.k_proj", "attn.k"), ("self_attn.v_proj", "attn.v"),
                 ("self_attn.o_proj", "attn.o"), ("self_attn.q_norm", "attn.q_norm"),
                 ("self_attn.k_norm", "attn.k_norm"), ("mlp.gate_proj", "ffn.gate"), ("mlp.up_proj", "ffn.up"),
                 ("mlp.down_proj", "ffn.down")):
    RULES.append((f"{LM}layers.{{i}}.{src}.weight", f"dec.layers.{{i}}.{dst}.weight"))
# The tied head is the token embedding; it is checked to be so, not written.
IGNORED = ["lm_head.weight", f"{ENC}position_embeddings.positional_embedding"]

# The extractor's defaults (milliseconds for the frame sizes).
FRONTEND_DEFAULTS = dict(feature_size=80, sampling_rate=16000, frame_length=25, frame_shift=10, num_frames_lfr=7,
                         stride_lfr=6)
CHAT_PIECES = ["<|im_start|>", "<|im_end|>", "\u010a", "system", "user", "assistant"]


def _numpy(value):
    if hasattr(value, "detach"):
        value = value.detach().cpu().float().numpy()
    return np.asarray(value, dtype=np.float32)


def _check(config, state):
    text, audio, adaptor = config["text_config"], config["audio_config"], config["adaptor_config"]
    if not (config.get("tie_word_embeddings", True) and text.get("tie_word_embeddings", True)):
        raise ValueError("the head is untied from the token embedding; the model file reuses the embedding")
    if text.get("attention_bias", False):
        raise ValueError("decoder attention biases are not part of this model file")
    if text.get("hidden_act", "silu") not in ("silu", "swish"):
        raise ValueError(f"decoder activation {text['hidden_act']!r}: only silu and swish")
    for name, act in (("encoder", audio.get("hidden_act", "relu")), ("adaptor", adaptor.get("hidden_act", "relu")),
                      ("projector", adaptor.get("projector_hidden_act", "relu"))):
        if act != "relu":
            raise ValueError(f"{name} activation {act!r}: only relu")
    if adaptor["hidden_size"] != text["hidden_size"]:
        raise ValueError("the adaptor width differs from the decoder width")
    if adaptor["hidden_size"] % adaptor["num_attention_heads"] != 0:
        raise ValueError("the adaptor width does not split into its heads")
    if audio["fsmn_kernel_size"] % 2 == 0:
        raise ValueError("the memory block's kernel must be odd")
    head, embed = state.get("lm_head.weight"), state.get(f"{LM}embed_tokens.weight")
    if head is not None and embed is not None and not np.array_equal(_numpy(head), _numpy(embed)):
        raise ValueError("lm_head.weight differs from the token embedding")


def tensors_of(state, config):
    """Our tensor names and float32 arrays for a transformers FunAsrNano state dict."""
    audio = config["audio_config"]
    tp_blocks = int(audio["num_timestamp_prediction_layers"])
    n_blocks = int(audio["num_hidden_layers"]) - tp_blocks
    encoder = {k[len(ENC):]: v for k, v in state.items() if k.startswith(ENC) and not k.startswith(IGNORED[1])}
    rest = {k: v for k, v in state.items() if not k.startswith(ENC) or k.startswith(IGNORED[1])}
    split = sensevoice._split_stacks(encoder, n_blocks, tp_blocks)
    named = NameMap(sensevoice.RULES).rename({k: _numpy(v) for k, v in split.items()})
    layers = ["enc.encoders0.0"] + [f"enc.encoders.{i}" for i in range(n_blocks - 1)]
    layers += [f"enc.tp_encoders.{i}" for i in range(tp_blocks)]
    for prefix in layers:
        sensevoice._join_qkv(named, prefix)
    named.update({k: _numpy(v) for k, v in NameMap(RULES, IGNORED).rename(rest).items()})
    require(named, ["enc.after_norm.weight", "enc.tp_norm.weight", "adaptor.linear1.weight", "dec.token_embd.weight",
                    "dec.output_norm.weight"] + [f"{p}.attn.fsmn.weight" for p in layers])
    return named, n_blocks, tp_blocks


def convert(state, config, out_path, weight_type="f32", model_dir=None, frontend=None, pieces=None, merges=None,
            types=None, chat_template=None, variant=None, use_low_frame_rate=True):
    _check(config, state)
    tensors, n_blocks, tp_blocks = tensors_of(state, config)
    write(tensors, n_blocks, tp_blocks, config, out_path, weight_type, model_dir, frontend, pieces, merges, types,
          chat_template, variant or os.path.basename(config.get("_name_or_path") or "") or "fun-asr-nano-2512",
          use_low_frame_rate)


def write(tensors, n_blocks, tp_blocks, config, out_path, weight_type="f32", model_dir=None, frontend=None,
          pieces=None, merges=None, types=None, chat_template=None, variant=None, use_low_frame_rate=True):
    """Our GGUF from our tensor names and a config dict in transformers' layout; no variant key when
    `variant` is None."""
    text, audio, adaptor = config["text_config"], config["audio_config"], config["adaptor_config"]
    front = dict(FRONTEND_DEFAULTS, feature_size=audio["num_mel_bins"], num_frames_lfr=audio["num_stacked_frames"])
    front.update(frontend or {})
    if front["feature_size"] != audio["num_mel_bins"] or front["num_frames_lfr"] != audio["num_stacked_frames"]:
        raise ValueError("the feature extractor's mels or stacked frames differ from the encoder's")
    n_pieces = int(text["vocab_size"])
    if pieces is None:
        pieces, merges, types = vocabulary(model_dir, n_pieces)
    if len(pieces) != n_pieces:
        raise ValueError(f"{len(pieces)} tokenizer pieces, the embedding {n_pieces} rows")
    ids = {p: i for i, p in enumerate(pieces)}
    missing = [p for p in CHAT_PIECES if p not in ids]
    if missing:
        raise ValueError("tokenizer lacks the chat pieces " + ", ".join(missing))
    eos = config.get("eos_token_id", text.get("eos_token_id"))
    eos = list(eos) if isinstance(eos, (list, tuple)) else [eos]
    eos_id = ids["<|im_end|>"] if ids["<|im_end|>"] in eos or eos == [None] else eos[0]

    rate = int(front["sampling_rate"])
    win = rate * int(front["frame_length"]) // 1000
    hop = rate * int(front["frame_shift"]) // 1000
    d_model = int(audio["hidden_size"])
    w = ModelWriter(out_path, "funasr_nano", weight_type)
    if variant is not None:
        w.string("stt.variant", variant)
    w.tokens(pieces, types or [1] * n_pieces, model="gpt2")
    w.string("tokenizer.ggml.pre", "qwen2")
    w.string_array("tokenizer.ggml.merges", merges or [])
    w.u32("tokenizer.ggml.eos_token_id", eos_id)
    if chat_template:
        w.string("tokenizer.chat_template", chat_template)
    e = "stt.funasr_nano.encoder."
    for key, value in (("n_blocks", n_blocks), ("tp_blocks", tp_blocks), ("d_model", d_model),
                       ("d_input", audio["num_mel_bins"] * audio["num_stacked_frames"]),
                       ("n_heads", audio["num_attention_heads"]), ("d_ff", audio["intermediate_size"]),
                       ("kernel_size", audio["fsmn_kernel_size"]), ("sanm_shift", 0)):
        w.u32(e + key, value)
    w.string(e + "attention_type", "sanm")
    w.boolean(e + "normalize_before", True)
    a = "stt.funasr_nano.adaptor."
    heads = int(adaptor["num_attention_heads"])
    for key, value in (("n_blocks", adaptor["num_hidden_layers"]), ("encoder_dim", d_model),
                       ("llm_dim", adaptor["hidden_size"]), ("pre_ffn_dim", adaptor["projector_hidden_size"]),
                       ("block_ffn_dim", adaptor["intermediate_size"]), ("n_heads", heads),
                       ("d_head", adaptor["hidden_size"] // heads), ("downsample_rate", 1)):
        w.u32(a + key, value)
    w.f32(a + "layer_norm_eps", adaptor.get("layer_norm_eps", 1e-5))
    w.string(a + "activation", "relu")
    w.boolean(a + "use_low_frame_rate", use_low_frame_rate)
    d = "stt.funasr_nano.decoder."
    head_dim = text.get("head_dim") or text["hidden_size"] // text["num_attention_heads"]
    for key, value in (("n_layers", text["num_hidden_layers"]), ("hidden_size", text["hidden_size"]),
                       ("intermediate_size", text["intermediate_size"]), ("n_heads", text["num_attention_heads"]),
                       ("n_kv_heads", text.get("num_key_value_heads") or text["num_attention_heads"]),
                       ("head_dim", head_dim), ("vocab_size", n_pieces),
                       ("max_position_embeddings", text["max_position_embeddings"])):
        w.u32(d + key, value)
    w.f32(d + "rms_norm_eps", text.get("rms_norm_eps", 1e-6))
    rope = text.get("rope_parameters") or {}
    w.f32(d + "rope_theta", rope.get("rope_theta", text.get("rope_theta", 1000000.0)))
    w.boolean(d + "tie_word_embeddings", True)
    w.string(d + "activation", text.get("hidden_act", "silu"))
    f = "stt.frontend."
    w.string(f + "type", "kaldi_fbank_lfr")
    w.u32(f + "num_mels", front["feature_size"])
    w.u32(f + "sample_rate", rate)
    w.u32(f + "n_fft", 1 << (win - 1).bit_length())
    w.u32(f + "win_length", win)
    w.u32(f + "hop_length", hop)
    w.string(f + "window", "hamming")
    w.string(f + "normalize", "none")
    w.string(f + "fbank_style", "kaldi_htk")
    w.f32(f + "dither", 0.0)
    w.boolean(f + "upscale_samples", True)
    w.boolean(f + "snip_edges", True)
    w.u32(f + "lfr_m", front["num_frames_lfr"])
    w.u32(f + "lfr_n", front["stride_lfr"])
    w.boolean(f + "apply_cmvn", False)
    for name in sorted(tensors):
        value = tensors[name]
        kind = "conv" if name.endswith("fsmn.weight") else ("vector" if value.ndim < 2 else "matrix")
        w.tensor(name, value, kind)
    w.close()


# FunASR's FunASRNano: the encoder as in SenseVoiceSmall under `audio_encoder.`, the adaptor's blocks
# FunASR's transformer encoder layers, the LLM a transformers Qwen3ForCausalLM under `llm.`.
FUNASR_RULES = [("audio_" + src, dst) for src, dst in sensevoice.FUNASR_RULES if src.startswith("encoder.")]
FUNASR_RULES += [(f"audio_adaptor.linear{n}.{leaf}", f"adaptor.linear{n}.{leaf}")
                 for n in (1, 2) for leaf in ("weight", "bias")]
for src, dst in (("norm1", "norm_attn"), ("norm2", "norm_ffn"), ("self_attn.linear_q", "attn.q"),
                 ("self_attn.linear_k", "attn.k"), ("self_attn.linear_v", "attn.v"),
                 ("self_attn.linear_out", "attn.out"), ("feed_forward.w_1", "ffn.fc1"),
                 ("feed_forward.w_2", "ffn.fc2")):
    for leaf in ("weight", "bias"):
        FUNASR_RULES.append((f"audio_adaptor.blocks.{{i}}.{src}.{leaf}", f"adaptor.blocks.{{i}}.{dst}.{leaf}"))
FUNASR_RULES += [(src.replace(LM, "llm.model.", 1), dst) for src, dst in RULES if src.startswith(LM)]
FUNASR_HEAD = "llm.lm_head.weight"
# The published LLM folder, named by the maker.
LLM_DIR = "Qwen3-0.6B"
# FunASR's transformer layers normalise with this epsilon.
FUNASR_LAYER_NORM_EPS = 1e-12


def config_from_funasr(cfg, llm):
    """A config dict in transformers' layout, and the front end, from FunASR's config.yaml (its classes'
    defaults where it is silent) and the LLM's config.json."""
    sensevoice.check_classes(cfg, (("model", "FunASRNano"), ("audio_encoder", "SenseVoiceEncoderSmall"),
                                   ("audio_adaptor", "Transformer"), ("frontend", "WavFrontend")))
    enc, ad, fe = (sensevoice._section(cfg, k) for k in ("audio_encoder_conf", "audio_adaptor_conf", "frontend_conf"))
    sensevoice.check_encoder(enc)
    if int(enc.get("sanm_shfit", 0)) != 0:
        raise ValueError("config.yaml: only sanm_shfit 0 is supported")
    if int(ad.get("downsample_rate", 2)) != 1:
        raise ValueError("config.yaml: only an adaptor downsample_rate of 1 is supported")
    if fe.get("cmvn_file") is not None:
        raise ValueError("config.yaml: a cmvn_file is not supported")
    fs, ms = sensevoice.frame_sizes(fe)
    n_mels, lfr_m = int(fe.get("n_mels", 80)), int(fe.get("lfr_m", 1))
    n_blocks, tp_blocks = int(enc.get("num_blocks", 6)), int(enc.get("tp_blocks", 0))
    if n_blocks < 1:
        raise ValueError("config.yaml: num_blocks must be at least 1")
    if cfg.get("input_size") is not None and int(cfg["input_size"]) != n_mels * lfr_m:
        raise ValueError(f"config.yaml: input_size {cfg['input_size']} is not n_mels x lfr_m = {n_mels * lfr_m}")
    llm_dim = int(llm["hidden_size"])
    audio = dict(num_mel_bins=n_mels, num_stacked_frames=lfr_m, hidden_size=int(enc.get("output_size", 256)),
                 num_attention_heads=int(enc.get("attention_heads", 4)),
                 intermediate_size=int(enc.get("linear_units", 2048)), num_hidden_layers=n_blocks + tp_blocks,
                 num_timestamp_prediction_layers=tp_blocks, fsmn_kernel_size=int(enc.get("kernel_size", 11)))
    # The adaptor works at the LLM's width; its blocks' feed-forward is a quarter of it.
    adaptor = dict(hidden_size=llm_dim, num_attention_heads=int(ad.get("attention_heads", 8)),
                   intermediate_size=llm_dim // 4, num_hidden_layers=int(ad.get("n_layer", 2)),
                   projector_hidden_size=int(ad.get("ffn_dim", 2048)), layer_norm_eps=FUNASR_LAYER_NORM_EPS)
    config = dict(text_config=dict(llm), audio_config=audio, adaptor_config=adaptor,
                  tie_word_embeddings=llm.get("tie_word_embeddings", True))
    frontend = dict(feature_size=n_mels, sampling_rate=fs, frame_length=ms[0], frame_shift=ms[1],
                    num_frames_lfr=lfr_m, stride_lfr=int(fe.get("lfr_n", 1)))
    return config, frontend, bool(ad.get("use_low_frame_rate", True))


def tensors_of_funasr(state, config):
    """Our tensor names and float32 arrays for a FunASRNano state dict; the tied head checked, not kept."""
    audio = config["audio_config"]
    tp_blocks = int(audio["num_timestamp_prediction_layers"])
    n_blocks = int(audio["num_hidden_layers"]) - tp_blocks
    head, embed = state.get(FUNASR_HEAD), state.get("llm.model.embed_tokens.weight")
    if head is not None and embed is not None and not np.array_equal(_numpy(head), _numpy(embed)):
        raise ValueError("llm.lm_head.weight differs from the token embedding")
    named = {k: _numpy(v) for k, v in NameMap(FUNASR_RULES, [FUNASR_HEAD]).rename(state).items()}
    layers = ["enc.encoders0.0"] + [f"enc.encoders.{i}" for i in range(n_blocks - 1)]
    layers += [f"enc.tp_encoders.{i}" for i in range(tp_blocks)]
    stacks = ("encoders0", "encoders", "tp_encoders")
    beyond = sorted({".".join(n.split(".")[:3]) for n in named if n.split(".")[1] in stacks} - set(layers))
    if beyond:
        raise ValueError(f"layers beyond the configuration's {n_blocks} + {tp_blocks}: {', '.join(beyond)}")
    require(named, ["enc.after_norm.weight", "enc.tp_norm.weight", "adaptor.linear1.weight", "dec.token_embd.weight",
                    "dec.output_norm.weight"] + [f"{p}.attn.{t}.weight" for p in layers for t in ("qkv", "fsmn")])
    rows, vocab_size = named["dec.token_embd.weight"].shape[0], int(config["text_config"]["vocab_size"])
    if rows != vocab_size:
        raise ValueError(f"the token embedding has {rows} rows for vocab_size {vocab_size}")
    return named, n_blocks, tp_blocks


def load_funasr(model_dir):
    """(tensors, n_blocks, tp_blocks, config, frontend, use_low_frame_rate, chat template) from FunASR's
    published folder."""
    import torch
    import yaml

    state = torch.load(os.path.join(model_dir, "model.pt"), map_location="cpu", weights_only=True)
    with open(os.path.join(model_dir, "config.yaml"), encoding="utf-8") as f:
        cfg = yaml.safe_load(f)
    llm_dir = os.path.join(model_dir, LLM_DIR)
    with open(os.path.join(llm_dir, "config.json"), encoding="utf-8") as f:
        llm = json.load(f)
    config, frontend, low_frame_rate = config_from_funasr(cfg, llm)
    _check(config, {})
    tensors, n_blocks, tp_blocks = tensors_of_funasr(state, config)
    template = None
    tok_config = os.path.join(llm_dir, "tokenizer_config.json")
    if os.path.exists(tok_config):
        with open(tok_config, encoding="utf-8") as f:
            template = json.load(f).get("chat_template")
    return tensors, n_blocks, tp_blocks, config, frontend, low_frame_rate, (
        template if isinstance(template, str) else None)


def convert_funasr(model_dir, out_path, weight_type="f32"):
    tensors, n_blocks, tp_blocks, config, frontend, low_frame_rate, template = load_funasr(model_dir)
    write(tensors, n_blocks, tp_blocks, config, out_path, weight_type, model_dir=os.path.join(model_dir, LLM_DIR),
          frontend=frontend, chat_template=template, use_low_frame_rate=low_frame_rate)


def _load_dir(model_dir):
    from safetensors.numpy import load_file

    with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    state = load_file(os.path.join(model_dir, "model.safetensors"))
    frontend = None
    pre = os.path.join(model_dir, "preprocessor_config.json")
    if os.path.exists(pre):
        with open(pre, encoding="utf-8") as f:
            loaded = json.load(f)
        frontend = {k: v for k, v in loaded.get("feature_extractor", loaded).items() if k in FRONTEND_DEFAULTS}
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
    if os.path.exists(os.path.join(args.model_dir, "model.pt")):
        convert_funasr(args.model_dir, args.out, args.type)
        print("wrote", args.out)
        return
    state, config, frontend, template = _load_dir(args.model_dir)
    convert(state, config, args.out, args.type, model_dir=args.model_dir, frontend=frontend,
            chat_template=template if isinstance(template, str) else None)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
