"""FunASR's published SenseVoiceSmall folder at a tiny geometry, saved by the funasr package itself, and the
Python converter's output from it.

    tools/reference/.venv/bin/python tools/reference/funasr_fixtures.py

Writes src/model_convert/tests/fixtures/sensevoice/: source/ (model.pt as torch.save writes the
SenseVoiceSmall state dict, config.yaml in the layout FunASR publishes, am.mvn in Kaldi's nnet text,
chn_jpn_yue_eng_ko_spectok.bpe.model trained by sentencepiece with the tags as user-defined pieces) and
expected-<TYPE>.json, the manifests of tools/convert/sensevoice.py's output. bench/model_convert_full_size.py
calls `sensevoice_source` at the published geometry.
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


def sensevoice_source(out, g, seed):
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
    write_pieces(out / "chn_jpn_yue_eng_ko_spectok.bpe.model", g["pieces"], seed)


def sensevoice_fixtures():
    import tempfile

    import sensevoice

    base = fresh(FIXTURES / "sensevoice")
    sensevoice_source(base / "source", SENSEVOICE_TINY, 19)
    state, config, pieces = sensevoice.load_funasr(str(base / "source"))
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            path = os.path.join(d, "m.gguf")
            sensevoice.convert(state, config, pieces, path, weight_type)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


def main():
    torch.set_num_threads(2)
    sensevoice_fixtures()
    print("wrote", FIXTURES / "sensevoice")


if __name__ == "__main__":
    main()
