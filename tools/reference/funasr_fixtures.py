"""FunASR's published SenseVoiceSmall and Fun-ASR-Nano folders at a tiny geometry, saved by the funasr
package itself, and the Python converters' output from them.

    tools/reference/.venv/bin/python tools/reference/funasr_fixtures.py [sensevoice] [funasr_nano]

Writes src/model_convert/tests/fixtures/sensevoice/: source/ (model.pt as torch.save writes the
SenseVoiceSmall state dict, config.yaml in the layout FunASR publishes, am.mvn in Kaldi's nnet text,
a SentencePiece .bpe.model trained by sentencepiece with the tags as user-defined pieces, under a name of
its own: the converters take a folder's one .bpe.model) and
expected-<TYPE>.json, the manifests of tools/convert/sensevoice.py's output. And fixtures/funasr_nano/:
source/ (model.pt as torch.save writes the state dict of funasr's own FunASRNano, config.yaml in the
published layout, Qwen3-0.6B/ with the LLM's config.json saved by transformers, a byte-level BPE
tokenizer.json saved by `tokenizers` and tokenizer_config.json with a chat template) and the manifests of
tools/convert/funasr_nano.py's output. bench/model_convert_full_size.py calls `sensevoice_source` and
`nano_source` at the published geometries.
"""

import io
import os
import sys
from pathlib import Path

import numpy as np
import torch
import yaml

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
FIXTURES = ROOT / "src" / "model_convert" / "tests" / "fixtures"
sys.path.insert(0, str(ROOT / "tools" / "convert"))

from make_fixtures import fresh, randomise, write_manifest  # noqa: E402

# The published model's geometry; the fixture shrinks it.
SENSEVOICE_SMALL = dict(n_mels=80, lfr_m=7, lfr_n=6, d_model=512, heads=4, d_ff=2048, blocks=50, tp_blocks=20,
                        kernel=11, pieces=25055)
SENSEVOICE_TINY = dict(n_mels=8, lfr_m=7, lfr_n=6, d_model=32, heads=4, d_ff=48, blocks=2, tp_blocks=1, kernel=5,
                       pieces=48)
TAGS = ["<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|HAPPY|>", "<|NEUTRAL|>",
        "<|Speech|>", "<|BGM|>", "<|withitn|>", "<|woitn|>"]


def sensevoice_config(g):
    """config.yaml as FunASR publishes it for SenseVoiceSmall, at geometry `g`."""
    return {
        "encoder": "SenseVoiceEncoderSmall",
        "encoder_conf": {"output_size": g["d_model"], "attention_heads": g["heads"], "linear_units": g["d_ff"],
                         "num_blocks": g["blocks"], "tp_blocks": g["tp_blocks"], "dropout_rate": 0.1,
                         "positional_dropout_rate": 0.1, "attention_dropout_rate": 0.1, "input_layer": "pe",
                         "pos_enc_class": "SinusoidalPositionEncoder", "normalize_before": True,
                         "kernel_size": g["kernel"], "sanm_shfit": 0, "selfattention_layer_type": "sanm"},
        "model": "SenseVoiceSmall",
        "model_conf": {"length_normalized_loss": True, "sos": 1, "eos": 2, "ignore_id": -1},
        "tokenizer": "SentencepiecesTokenizer",
        "tokenizer_conf": {"bpemodel": None, "unk_symbol": "<unk>", "split_with_space": True},
        "frontend": "WavFrontend",
        "frontend_conf": {"fs": 16000, "window": "hamming", "n_mels": g["n_mels"], "frame_length": 25,
                          "frame_shift": 10, "lfr_m": g["lfr_m"], "lfr_n": g["lfr_n"]},
        "dataset": "SenseVoiceCTCDataset",
        "dataset_conf": {"index_ds": "IndexDSJsonl", "batch_sampler": "EspnetStyleBatchSampler",
                         "data_split_num": 32, "batch_type": "token", "batch_size": 14000, "max_token_length": 2000,
                         "min_token_length": 60, "max_source_length": 2000, "min_source_length": 60,
                         "max_target_length": 200, "min_target_length": 0, "shuffle": True, "num_workers": 4,
                         "sos": 1, "eos": 2, "IndexDSJsonl": "IndexDSJsonl", "retry": 20},
        "train_conf": {"accum_grad": 1, "grad_clip": 5, "max_epoch": 20, "keep_nbest_models": 10,
                       "avg_nbest_model": 10, "log_interval": 100, "resume": True, "validate_interval": 10000,
                       "save_checkpoint_interval": 10000},
        "optim": "adamw",
        "optim_conf": {"lr": 0.00002},
        "scheduler": "warmuplr",
        "scheduler_conf": {"warmup_steps": 25000},
        "specaug": "SpecAugLFR",
        "specaug_conf": {"apply_time_warp": False, "time_warp_window": 5, "time_warp_mode": "bicubic",
                         "apply_freq_mask": True, "freq_mask_width_range": [0, 30], "lfr_rate": 6,
                         "num_freq_mask": 1, "apply_time_mask": True, "time_mask_width_range": [0, 12],
                         "num_time_mask": 1},
    }


def config_text(cfg):
    """The YAML as FunASR's hand-written configurations have it: four-space blocks, sections and values
    commented, the dataset's sos and eos interpolated from the model's."""
    text = yaml.safe_dump(cfg, sort_keys=False, default_flow_style=False, indent=4)
    for line, commented in (("encoder: ", "# encoder\nencoder: "), ("model: ", "# network architecture\nmodel: "),
                            ("frontend: ", "# frontend related\nfrontend: "),
                            ("encoder_conf:\n", "encoder_conf:  # SAN-M, then the timestamp layers\n"),
                            ("    batch_type: token\n", "    batch_type: token # example or length\n"),
                            ("    sos: 1\n    eos: 2\n    IndexDSJsonl",
                             "    sos: ${model_conf.sos}\n    eos: ${model_conf.eos}\n    IndexDSJsonl")):
        assert line in text, line
        text = text.replace(line, commented, 1)
    if yaml.safe_load(text)["encoder_conf"] != cfg["encoder_conf"]:
        raise AssertionError("the commented text reads back otherwise")
    return text


def write_pieces(path, count, seed):
    """A SentencePiece BPE model with the tags as user-defined pieces, padded with normal pieces up to
    `count` (the published vocabulary is larger than a tiny corpus trains)."""
    import random

    import sentencepiece as spm
    from sentencepiece import sentencepiece_model_pb2

    rng = random.Random(seed)
    syllables = [a + b for a in "bdfgklmnprstvz" for b in "aeiou"]
    text = [" ".join("".join(rng.choice(syllables) for _ in range(rng.randint(1, 3))) for _ in range(10))
            for _ in range(200)]
    buf = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter(text), model_writer=buf, vocab_size=min(count, 120),
                                   model_type="bpe", character_coverage=1.0, user_defined_symbols=TAGS,
                                   unk_id=0, bos_id=1, eos_id=2, pad_id=-1,
                                   normalization_rule_name="identity")
    proto = sentencepiece_model_pb2.ModelProto()
    proto.ParseFromString(buf.getvalue())
    while len(proto.pieces) < count:
        piece = proto.pieces.add()
        piece.piece = f"\u2581w{len(proto.pieces)}"
        piece.score = -float(len(proto.pieces))
    Path(path).write_bytes(proto.SerializeToString())


def write_am_mvn(path, n, rng):
    """Kaldi's nnet text as FunASR publishes am.mvn: a splice, the shift and the scale."""
    shift = -rng.uniform(5, 15, size=n)
    scale = rng.uniform(0.05, 0.6, size=n)
    row = lambda v: " ".join(f"{x:.7g}" for x in v)  # noqa: E731
    Path(path).write_text(
        f"<Nnet>\n<Splice> {n} {n}\n[ 0 ]\n<AddShift> {n} {n}\n<LearnRateCoef> 0 [ {row(shift)} ]\n"
        f"<Rescale> {n} {n}\n<LearnRateCoef> 0 [ {row(scale)} ]\n</Nnet>\n")


def sensevoice_source(out, g, seed, pieces_name="chn_jpn_yue_eng_ko_spectok.bpe.model"):
    """FunASR's published folder for a random SenseVoiceSmall of geometry `g`, saved by funasr."""
    from funasr.models.sense_voice.model import SenseVoiceSmall

    out.mkdir(parents=True, exist_ok=True)
    cfg = sensevoice_config(g)
    model = SenseVoiceSmall(specaug=None, normalize=None, encoder=cfg["encoder"], encoder_conf=cfg["encoder_conf"],
                            input_size=g["n_mels"] * g["lfr_m"], vocab_size=g["pieces"], **cfg["model_conf"])
    randomise(model, seed)
    torch.save(model.state_dict(), out / "model.pt")
    (out / "config.yaml").write_text(config_text(cfg))
    write_am_mvn(out / "am.mvn", g["n_mels"] * g["lfr_m"], np.random.default_rng(seed))
    write_pieces(out / pieces_name, g["pieces"], seed)


# Fun-ASR-Nano-2512's published geometry (SenseVoiceSmall's encoder, Qwen3-0.6B); the fixture shrinks it.
NANO_2512 = dict(encoder=dict(SENSEVOICE_SMALL), adaptor=dict(ffn_dim=2048, n_layer=2, heads=8),
                 llm=dict(hidden_size=1024, intermediate_size=3072, num_hidden_layers=28, num_attention_heads=16,
                          num_key_value_heads=8, head_dim=128, vocab_size=151936, max_position_embeddings=40960))
NANO_TINY = dict(encoder=dict(SENSEVOICE_TINY), adaptor=dict(ffn_dim=48, n_layer=2, heads=4),
                 llm=dict(hidden_size=32, intermediate_size=48, num_hidden_layers=2, num_attention_heads=4,
                          num_key_value_heads=2, head_dim=8, max_position_embeddings=512))
QWEN_SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
QWEN_TEMPLATE = ("{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}"
                 "<|im_end|>\n{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}")


def nano_config(g, llm_dir):
    """config.yaml as FunASR publishes it for Fun-ASR-Nano, at geometry `g`."""
    enc = sensevoice_config(g["encoder"])
    return {
        "model": "FunASRNano",
        "model_conf": {"lsm_weight": 0.1, "length_normalized_loss": True},
        "audio_encoder": "SenseVoiceEncoderSmall",
        "audio_encoder_conf": dict(enc["encoder_conf"], freeze=True),
        "audio_adaptor": "Transformer",
        "audio_adaptor_conf": {"downsample_rate": 1, "use_low_frame_rate": True, "ffn_dim": g["adaptor"]["ffn_dim"],
                               "llm_dim": g["llm"]["hidden_size"], "encoder_dim": g["encoder"]["d_model"],
                               "n_layer": g["adaptor"]["n_layer"], "attention_heads": g["adaptor"]["heads"],
                               "freeze": False},
        "llm": "Qwen3-0.6b",
        "llm_conf": {"hub": "hf", "freeze": True, "llm_dtype": "bf16", "init_param_path": llm_dir,
                     "use_lora": False},
        "frontend": "WavFrontend",
        "frontend_conf": dict(enc["frontend_conf"], cmvn_file=None),
        "tokenizer": "HuggingfaceTokenizer",
        "tokenizer_conf": {"init_param_path": llm_dir},
        "optim": "adamw",
        "optim_conf": {"lr": 0.00002},
    }


def qwen_tokenizer(path, seed):
    """A byte-level BPE tokenizer.json in Qwen's form: a few byte pieces, merges up to the chat words, the
    three special tokens added after them."""
    import random

    from tokenizers import AddedToken, Tokenizer, decoders, models, pre_tokenizers

    from whisper import _byte_decoder  # tools/convert's: GPT-2's printable stand-in of every byte

    byte_chars = {b: c for c, b in _byte_decoder().items()}
    letters = [byte_chars[b] for b in range(ord("a"), ord("z") + 1)] + [byte_chars[b] for b in b" \n."]
    vocab = {p: i for i, p in enumerate(letters)}
    merges = []
    for word in ("system", "user", "assistant", "hello", "world"):
        for n in range(2, len(word) + 1):
            left, right = word[:n - 1], word[n - 1]
            if word[:n] not in vocab:
                merges.append((left, right))
                vocab[word[:n]] = len(vocab)
    rng = random.Random(seed)
    while len(vocab) < 100:
        a, b = rng.choice(letters), rng.choice(letters)
        if a + b not in vocab:
            merges.append((a, b))
            vocab[a + b] = len(vocab)
    tok = Tokenizer(models.BPE(vocab=vocab, merges=merges))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    tok.decoder = decoders.ByteLevel()
    tok.add_special_tokens([AddedToken(t, special=True, normalized=False) for t in QWEN_SPECIALS])
    tok.save(str(path))
    return tok.get_vocab_size()


def llm_settings(llm_dir, llm, bos, eos):
    """The LLM folder's config.json (Qwen3 at geometry `llm`) and tokenizer_config.json with the chat
    template; tokenizer.json is the caller's."""
    import json

    from transformers import Qwen3Config

    Qwen3Config(**llm, tie_word_embeddings=True, bos_token_id=bos, eos_token_id=eos, rope_theta=1000000.0,
                rms_norm_eps=1e-6).save_pretrained(llm_dir)
    (llm_dir / "tokenizer_config.json").write_text(json.dumps(
        {"model_max_length": 131072, "eos_token": "<|im_end|>", "pad_token": "<|endoftext|>",
         "chat_template": QWEN_TEMPLATE, "tokenizer_class": "Qwen2Tokenizer"}, indent=2) + "\n")


def nano_model(cfg, g, llm_dir, llm_dtype="fp32"):
    """funasr's own FunASRNano for config.yaml's settings `cfg` at geometry `g`, its LLM made from the
    config.json in `llm_dir`."""
    from funasr.models.fun_asr_nano.model import FunASRNano

    built = dict(cfg, llm_conf=dict(cfg["llm_conf"], init_param_path=str(llm_dir), llm_dtype=llm_dtype))
    return FunASRNano(audio_encoder=built["audio_encoder"], audio_encoder_conf=built["audio_encoder_conf"],
                      audio_adaptor=built["audio_adaptor"], audio_adaptor_conf=built["audio_adaptor_conf"],
                      llm=built["llm"], llm_conf=built["llm_conf"],
                      input_size=g["encoder"]["n_mels"] * g["encoder"]["lfr_m"])


def nano_source(out, g, seed, llm_dtype="fp32"):
    """FunASR's published Fun-ASR-Nano folder for a random model of geometry `g`, the state dict saved from
    funasr's own FunASRNano; the LLM's folder holds its config, tokenizer and tokenizer settings."""
    out.mkdir(parents=True, exist_ok=True)
    llm_dir = out / "Qwen3-0.6B"
    llm_dir.mkdir(exist_ok=True)
    llm = dict(g["llm"])
    pieces = qwen_tokenizer(llm_dir / "tokenizer.json", seed)
    # Rows past the tokenizer's, as Qwen3's embedding has; the specials are its last pieces.
    llm.setdefault("vocab_size", pieces + 5)
    llm_settings(llm_dir, llm, pieces - 3, pieces - 1)
    cfg = nano_config(g, "Qwen3-0.6B")
    model = nano_model(cfg, g, llm_dir, llm_dtype)
    randomise(model, seed)
    save_nano(out, model, cfg)


def save_nano(out, model, cfg):
    """model.pt and config.yaml as FunASR publishes them."""
    torch.save(model.state_dict(), out / "model.pt")
    text = yaml.safe_dump(cfg, sort_keys=False, default_flow_style=False, indent=4)
    (out / "config.yaml").write_text("# network architecture\n" + text)


def nano_fixtures():
    import tempfile

    import funasr_nano

    base = fresh(FIXTURES / "funasr_nano")
    nano_source(base / "source", NANO_TINY, 23)
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            path = os.path.join(d, "m.gguf")
            funasr_nano.convert_funasr(str(base / "source"), path, weight_type)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


def sensevoice_fixtures():
    import tempfile

    import sensevoice

    base = fresh(FIXTURES / "sensevoice")
    sensevoice_source(base / "source", SENSEVOICE_TINY, 19, pieces_name="vocabulary.bpe.model")
    state, config, pieces = sensevoice.load_funasr(str(base / "source"))
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            path = os.path.join(d, "m.gguf")
            sensevoice.convert(state, config, pieces, path, weight_type)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


def main():
    torch.set_num_threads(2)
    which = sys.argv[1:] or ["sensevoice", "funasr_nano"]
    if "sensevoice" in which:
        sensevoice_fixtures()
    if "funasr_nano" in which:
        nano_fixtures()
    print("wrote", ", ".join(str(FIXTURES / w) for w in which))


if __name__ == "__main__":
    main()
