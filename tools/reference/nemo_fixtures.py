"""Small NeMo archives for the converter's tests, saved by NeMo itself (`save_to`), with what NeMo and our
Python converter make of them.

Writes, under src/model_convert/tests/fixtures/sortformer/:
  source/model.nemo            a random SortformerEncLabelModel (tools/reference/sortformer_reference.py's
                               config at a tiny geometry), as NeMo 3.0.0 saves it
  config.json                  its model_config.yaml as OmegaConf reads it
  expected-<TYPE>.json         tools/convert/sortformer.py's output per weight type, as a manifest (the
                               file's SHA-256, its keys in order, each tensor's type, sizes and digest)
  expected-into-<TYPE>.json    its --into output on the parakeet_ctc fixture's conversion of that type
under src/model_convert/tests/fixtures/parakeet_<head>/, random transformers Parakeet models saved by
save_pretrained (TDT with its tokenizer.json and preprocessor_config.json; CTC without them; the
cache-aware streaming RNN-T with a lookahead menu) and tools/convert/parakeet.py's output per type, the TDT
one also with a VAD head (vad_head.pt, expected-vad-F32.json; vad_head_typo.pt misspells a setting);
under src/model_convert/tests/fixtures/parakeet_nemo_<head>/, tiny TDT and CTC FastConformers saved by
NeMo's save_to (with the SentencePiece tokenizer.model below) and tools/convert/parakeet.py's output from
the archive; under src/model_convert/tests/fixtures/canary_nemo/, a tiny EncDecMultiTaskModel (encoder
narrower than the decoder, so with its projection) saved by save_to with an aggregate tokenizer of three
SentencePiece models (the special pieces, "en" and "de": 79 pieces, so NeMo pads the embedding to 80
rows) and tools/convert/canary.py's output from the archive; under src/model_convert/tests/fixtures/ecapa_tdnn/, a random speechbrain ECAPA-TDNN language identifier
(embedding_model.ckpt, classifier.ckpt, label_encoder.txt) and tools/convert/ecapa_tdnn.py's output per
type; and under src/model_convert/tests/data/:
  yaml_subset.yaml / .json     a configuration with the awkward cases (quoted, wrapped and unicode texts,
                               texts that look like numbers, nulls, empty and nested collections) as
                               OmegaConf writes it, and as PyYAML reads it back

The archive is plain tar, as save_to writes it.
"""

import json
import os
import shutil
import sys
import tarfile
import tempfile

import torch

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(root, "tools", "convert"))
from pathlib import Path  # noqa: E402

import parakeet  # noqa: E402
import sortformer  # noqa: E402
from make_fixtures import fresh, randomise, write_manifest  # noqa: E402
import sortformer_reference  # noqa: E402

OUT = os.path.join(root, "src", "model_convert", "tests", "data")
FIXTURES = os.path.join(root, "src", "model_convert", "tests", "fixtures")
HOST = os.path.join(root, "speech", "tests", "golden", "parakeet_ctc.gguf")


AWKWARD = {
    "name": "FastConformer-Transducer-BPE",
    "texts": {"colon": "a: b", "hash": "x # y", "quote": "it's \"so\"", "digits": "123", "float_like": "1e5",
              "bool_like": "yes", "empty": "", "unicode": "Grüße ▁ 東京", "newline": "two\nlines",
              "long": " ".join(["a fairly long description that PyYAML folds over several lines"] * 3)},
    "numbers": {"int": 7, "negative": -3, "float": 0.01, "small": 1.0e-5, "big": 1.5e+20},
    "flags": [True, False, None],
    "empty_list": [], "empty_dict": {},
    "nested": [{"name": "a", "values": [1, 2]}, {"name": "b", "inner": {"k": [[1, 2], [3]]}}, [4, [5, 6]]],
    "manifest_filepath": None,
}


def write_yaml_case():
    from omegaconf import OmegaConf
    import yaml

    text = OmegaConf.to_yaml(OmegaConf.create(AWKWARD))
    with open(os.path.join(OUT, "yaml_subset.yaml"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(OUT, "yaml_subset.json"), "w", encoding="utf-8") as f:
        json.dump(yaml.safe_load(text), f, indent=1, ensure_ascii=False, allow_nan=True)


def sortformer_fixtures():
    base = str(fresh(Path(FIXTURES) / "sortformer"))
    os.makedirs(os.path.join(base, "source"))
    cfg = sortformer_reference.config(n_mels=16, d=16, n_layers=1, n_heads=2, channels=8, tf_d=8, tf_layers=1,
                                      tf_heads=2, tf_inner=16)
    model = sortformer_reference.build_model(cfg)
    path = os.path.join(base, "source", "model.nemo")
    model.save_to(path)

    from omegaconf import OmegaConf
    with tarfile.open(path) as tar:
        member = next(m for m in tar.getmembers() if m.name.endswith("model_config.yaml"))
        text = tar.extractfile(member).read().decode("utf-8")
    with open(os.path.join(base, "config.json"), "w", encoding="utf-8") as f:
        json.dump(OmegaConf.to_container(OmegaConf.create(text)), f, indent=1)

    state, conf = sortformer._load_nemo(path)
    with tempfile.TemporaryDirectory() as tmp:
        for kind in sortformer.TYPES:
            out = os.path.join(tmp, f"{kind}.gguf")
            sortformer.convert(state, conf, out, kind)
            write_manifest(out, Path(base) / f"expected-{kind.upper()}.json")
        # Embedded into the Parakeet CTC fixture's own conversion (which parakeet_fixtures writes first).
        host_dir = str(Path(FIXTURES) / "parakeet_ctc" / "source")
        for kind in ("f32", "q8_0"):
            host = os.path.join(tmp, f"host-{kind}.gguf")
            host_state, host_config, frontend = parakeet._load_dir(host_dir)
            parakeet.convert(host_state, host_config, host, kind, model_dir=host_dir, frontend=frontend)
            out = os.path.join(tmp, f"into-{kind}.gguf")
            sortformer.embed_into(host, state, conf, out, weight_type=kind)
            write_manifest(out, Path(base) / f"expected-into-{kind.upper()}.json")


ENCODER = dict(hidden_size=32, num_hidden_layers=1, num_attention_heads=4, intermediate_size=64, conv_kernel_size=5,
               subsampling_conv_channels=4, num_mel_bins=16)
DECODER = dict(vocab_size=11, decoder_hidden_size=32, num_decoder_layers=2, blank_token_id=10, pad_token_id=10)


def parakeet_tokenizer(path):
    from tokenizers import Tokenizer, models
    vocab = [("<unk>", 0.0), ("<pad>", 0.0)] + [(f"\u2581p{i}", -float(i) / 4) for i in range(2, 10)]
    tok = Tokenizer(models.Unigram(vocab, unk_id=0, byte_fallback=False))
    tok.add_special_tokens(["<pad>"])
    tok.save(path)


def parakeet_fixtures():
    from transformers import (NemotronAsrStreamingConfig, NemotronAsrStreamingForRNNT, ParakeetCTCConfig,
                              ParakeetFeatureExtractor, ParakeetForCTC, ParakeetForTDT, ParakeetTDTConfig)

    torch.manual_seed(11)
    enc_streaming = dict(ENCODER, conv_kernel_size=9, sliding_window=9, default_num_lookahead_tokens=2)
    built = {
        "tdt": ParakeetForTDT(ParakeetTDTConfig(encoder_config=ENCODER, durations=[0, 1, 2, 4], **DECODER)),
        "ctc": ParakeetForCTC(ParakeetCTCConfig(encoder_config=ENCODER, vocab_size=11, pad_token_id=10)),
        "streaming": NemotronAsrStreamingForRNNT(NemotronAsrStreamingConfig(encoder_config=enc_streaming, **DECODER)),
    }
    built["streaming"].config.lookahead_menu = [2, 1, 0]
    types = {"tdt": ("f32", "f16", "q8_0"), "ctc": ("f32",), "streaming": ("f32",)}
    for head, model in built.items():
        randomise(model, 20 + len(head))
        base = fresh(Path(FIXTURES) / f"parakeet_{head}")
        source = base / "source"
        model.save_pretrained(source)
        if head == "tdt":
            parakeet_tokenizer(str(source / "tokenizer.json"))
            ParakeetFeatureExtractor(feature_size=16, hop_length=160, n_fft=512, win_length=400,
                                     preemphasis=0.9).save_pretrained(source)
        with tempfile.TemporaryDirectory() as tmp:
            state, config, frontend = parakeet._load_dir(str(source))
            for kind in types[head]:
                out = os.path.join(tmp, f"{kind}.gguf")
                parakeet.convert(state, config, out, kind, model_dir=str(source), frontend=frontend)
                write_manifest(out, base / f"expected-{kind.upper()}.json")
            if head == "tdt":
                torch.manual_seed(6)
                vad = torch.nn.ModuleDict(dict(proj=torch.nn.Linear(32, 6), ctx=torch.nn.Conv1d(6, 6, 3, padding=1),
                                               out=torch.nn.Linear(6, 1)))
                settings = {"max_segment_seconds": 20.0, "scan_block_seconds": 60, "speech_threshold": 0.4}
                torch.save({"state": vad.state_dict(), "settings": settings}, base / "vad_head.pt")
                # A misspelt setting, which both converters refuse.
                torch.save({"state": vad.state_dict(), "settings": {"speech_treshold": 0.4}}, base / "vad_head_typo.pt")
                head_file = torch.load(base / "vad_head.pt", weights_only=True)
                with_vad = dict(state, **{"vad." + k: v for k, v in head_file["state"].items()})
                out = os.path.join(tmp, "vad.gguf")
                parakeet.convert(with_vad, config, out, "f32", model_dir=str(source), frontend=frontend,
                                 vad=head_file["settings"])
                write_manifest(out, base / "expected-vad-F32.json")


def nemo_parakeet_config(tokenizer_dir, kind, d=32, n_layers=1, n_heads=4, channels=8, kernel=9, mels=16, pred=32,
                         pred_layers=2):
    """An offline FastConformer in NeMo's own configuration, TDT (EncDecRNNTBPEModel) or CTC; the defaults
    are the tiny fixture, the full-size script passes a published geometry."""
    from omegaconf import OmegaConf

    durations = [0, 1, 2, 3, 4]
    cfg = {
        "sample_rate": 16000,
        "tokenizer": {"dir": tokenizer_dir, "type": "bpe"},
        "preprocessor": {"_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
                         "sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025, "window_stride": 0.01,
                         "window": "hann", "features": mels, "n_fft": 512, "log": True, "frame_splicing": 1,
                         "dither": 1e-5, "pad_to": 0, "pad_value": 0.0},
        "encoder": {"_target_": "nemo.collections.asr.modules.ConformerEncoder", "feat_in": mels, "feat_out": -1,
                    "n_layers": n_layers, "d_model": d, "subsampling": "dw_striding", "subsampling_factor": 8,
                    "subsampling_conv_channels": channels, "causal_downsampling": False, "ff_expansion_factor": 4,
                    "self_attention_model": "rel_pos", "n_heads": n_heads, "att_context_size": [-1, -1], "xscaling": True,
                    "untie_biases": True, "pos_emb_max_len": 5000, "conv_kernel_size": kernel,
                    "conv_norm_type": "batch_norm", "dropout": 0.0, "dropout_pre_encoder": 0.0, "dropout_emb": 0.0,
                    "dropout_att": 0.0},
    }
    if kind == "ctc":
        cfg["decoder"] = {"_target_": "nemo.collections.asr.modules.ConvASRDecoder", "feat_in": d, "num_classes": -1,
                          "vocabulary": []}
    else:
        cfg.update({
            "model_defaults": {"enc_hidden": d, "pred_hidden": pred, "joint_hidden": pred, "tdt_durations": durations,
                               "num_tdt_durations": 5},
            "decoder": {"_target_": "nemo.collections.asr.modules.RNNTDecoder", "normalization_mode": None,
                        "random_state_sampling": False, "blank_as_pad": True,
                        "prednet": {"pred_hidden": pred, "pred_rnn_layers": pred_layers, "t_max": None, "dropout": 0.0}},
            "joint": {"_target_": "nemo.collections.asr.modules.RNNTJoint", "log_softmax": None,
                      "preserve_memory": False, "fuse_loss_wer": False, "fused_batch_size": 4, "num_extra_outputs": 5,
                      "jointnet": {"joint_hidden": pred, "activation": "relu", "dropout": 0.0}},
            "decoding": {"strategy": "greedy_batch", "model_type": "tdt", "durations": durations,
                         "greedy": {"max_symbols": 10}},
            "loss": {"loss_name": "tdt", "tdt_kwargs": {"fastemit_lambda": 0.0, "clamp": -1.0, "durations": durations,
                                                        "sigma": 0.02, "omega": 0.1}},
        })
    return OmegaConf.create(cfg)


def nemo_parakeet_fixtures():
    """Parakeet archives as NeMo's save_to writes them, with the SentencePiece tokenizer of
    checkpoint_fixtures.py inside, and tools/convert/parakeet.py's output from the archive."""
    import sentencepiece as spm
    from nemo.collections.asr.models import EncDecCTCModelBPE, EncDecRNNTBPEModel

    for kind, cls, types in (("tdt", EncDecRNNTBPEModel, ("f32", "f16", "q8_0")), ("ctc", EncDecCTCModelBPE, ("f32",))):
        base = fresh(Path(FIXTURES) / f"parakeet_nemo_{kind}")
        with tempfile.TemporaryDirectory() as tmp:
            tok = os.path.join(tmp, "tokenizer")
            os.makedirs(tok)
            model_file = os.path.join(OUT, "tokenizer.model")
            shutil.copy(model_file, os.path.join(tok, "tokenizer.model"))
            sp = spm.SentencePieceProcessor(model_file=model_file)
            with open(os.path.join(tok, "vocab.txt"), "w", encoding="utf-8") as f:
                f.write("".join(sp.id_to_piece(i) + "\n" for i in range(sp.get_piece_size())))
            torch.manual_seed(41)
            model = cls(cfg=nemo_parakeet_config(tok, kind))
            randomise(model, 42)
            with torch.no_grad():
                for name, b in model.named_buffers():
                    if name.endswith("running_var"):
                        b.uniform_(0.5, 1.5)
            (base / "source").mkdir()
            path = base / "source" / f"parakeet-{kind}-tiny.nemo"
            model.save_to(str(path))
            state, config, frontend, vocabulary = parakeet.from_nemo(str(path))
            for weight_type in types:
                out = os.path.join(tmp, f"{weight_type}.gguf")
                parakeet.convert(state, config, out, weight_type, frontend=frontend, variant=path.stem,
                                 vocabulary=vocabulary)
                write_manifest(out, base / f"expected-{weight_type.upper()}.json")


CANARY_EN = ["the quick brown fox jumps over the lazy dog", "hello world this is a small test of speech"]
CANARY_DE = ["der schnelle braune fuchs springt über den faulen hund", "hallo welt das ist ein kleiner test"]
CANARY_SPECIAL = ["<|en|>", "<|de|>", "<|transcribe|>", "<|translate|>", "<|startofcontext|>", "<|emo:undefined|>",
                  "<|itn|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>", "<|diarize|>", "<|nodiarize|>"]


def canary_tokenizer_dirs(base, sizes=(30, 29)):
    """An aggregate tokenizer's folders: the special-token model as NeMo's CanaryTokenizer builds it (its
    default tokens first, each a user-defined piece) and BPE models for "en" and "de". Identity
    normalisation keeps the models small (no character map)."""
    import sentencepiece as spm
    from nemo.collections.common.tokenizers.canary_tokenizer import DEFAULT_TOKENS

    special = list(dict.fromkeys(DEFAULT_TOKENS + CANARY_SPECIAL))
    dirs = {}
    for code, lines, size, symbols in (("spl_tokens", special, len(special) + 2, special),
                                       ("en", CANARY_EN * 20, sizes[0], []), ("de", CANARY_DE * 20, sizes[1], [])):
        d = dirs[code] = os.path.join(base, code)
        os.makedirs(d)
        spm.SentencePieceTrainer.train(sentence_iterator=iter(lines), model_prefix=os.path.join(d, "tokenizer"),
                                       vocab_size=size, model_type="bpe", unk_id=0, bos_id=-1, eos_id=-1, pad_id=-1,
                                       user_defined_symbols=symbols, hard_vocab_limit=True, minloglevel=2,
                                       character_coverage=1.0, normalization_rule_name="identity")
        sp = spm.SentencePieceProcessor(model_file=os.path.join(d, "tokenizer.model"))
        with open(os.path.join(d, "vocab.txt"), "w", encoding="utf-8") as f:
            f.write("".join(sp.id_to_piece(i) + "\n" for i in range(sp.get_piece_size())))
    return dirs


def nemo_canary_config(tokenizer_dirs, d=16, n_layers=1, n_heads=2, channels=4, kernel=5, mels=16, dec=32,
                       dec_layers=1, dec_heads=4, inner=64, positions=32, prompt_format="canary2"):
    """An EncDecMultiTaskModel in NeMo's own configuration; the defaults are the tiny fixture, the
    full-size script passes a published geometry."""
    from omegaconf import OmegaConf

    cfg = nemo_parakeet_config(None, "ctc", d=d, n_layers=n_layers, n_heads=n_heads, channels=channels, kernel=kernel,
                               mels=mels)
    cfg = OmegaConf.to_container(cfg)
    del cfg["decoder"]
    cfg["encoder"]["xscaling"] = False
    cfg.update({
        "prompt_format": prompt_format,
        "model_defaults": {"asr_enc_hidden": d, "lm_enc_hidden": dec, "lm_dec_hidden": dec},
        "tokenizer": {"dir": None, "type": "agg",
                      "langs": {code: {"dir": path, "type": "bpe"} for code, path in tokenizer_dirs.items()},
                      "custom_tokenizer": {"_target_": "nemo.collections.common.tokenizers.canary_tokenizer.CanaryTokenizer"}},
        "transf_decoder": {"_target_": "nemo.collections.asr.modules.transformer.get_nemo_transformer",
                           "model_name": None, "pretrained": False, "encoder": None, "pre_ln_final_layer_norm": True,
                           "config_dict": {"max_sequence_length": positions, "num_token_types": 0,
                                           "embedding_dropout": 0.0, "learn_positional_encodings": False,
                                           "hidden_size": dec, "inner_size": inner, "num_layers": dec_layers,
                                           "num_attention_heads": dec_heads, "ffn_dropout": 0.0,
                                           "attn_score_dropout": 0.0, "attn_layer_dropout": 0.0, "hidden_act": "relu",
                                           "pre_ln": True, "vocab_size": None}},
        "head": {"_target_": "nemo.collections.asr.parts.submodules.token_classifier.TokenClassifier", "num_layers": 1,
                 "activation": "relu", "log_softmax": True, "hidden_size": dec, "num_classes": None, "dropout": 0.0,
                 "use_transformer_init": True},
        "loss": {"_target_": "nemo.collections.common.losses.smoothed_cross_entropy.SmoothedCrossEntropyLoss",
                 "label_smoothing": 0.0, "pad_id": None},
    })
    return OmegaConf.create(cfg)


def nemo_canary_fixtures():
    """A Canary archive as NeMo's save_to writes it and tools/convert/canary.py's output from it."""
    import canary
    from nemo.collections.asr.models import EncDecMultiTaskModel

    base = fresh(Path(FIXTURES) / "canary_nemo")
    with tempfile.TemporaryDirectory() as tmp:
        torch.manual_seed(51)
        model = EncDecMultiTaskModel(cfg=nemo_canary_config(canary_tokenizer_dirs(tmp)))
        randomise(model, 52)
        with torch.no_grad():
            for name, b in model.named_buffers():
                if name.endswith("running_var"):
                    b.uniform_(0.5, 1.5)
        (base / "source").mkdir()
        path = base / "source" / "canary-tiny.nemo"
        model.save_to(str(path))
        state, config, frontend, processors, prompt_format, positions = canary.from_nemo(str(path))
        for weight_type in ("f32", "f16", "q8_0"):
            out = os.path.join(tmp, f"{weight_type}.gguf")
            canary.convert(state, config, out, processors, weight_type, prompt_format, frontend=frontend,
                           variant=path.stem, positions=positions)
            write_manifest(out, base / f"expected-{weight_type.upper()}.json")


def ecapa_fixtures():
    """A tiny speechbrain language identifier in the published layout: the two state dicts torch.save
    wrote and the label encoder speechbrain's CategoricalEncoder saved (with its extras section)."""
    import ecapa_tdnn
    import numpy as np
    from speechbrain.dataio.encoder import CategoricalEncoder
    from speechbrain.lobes.models.ECAPA_TDNN import ECAPA_TDNN
    from speechbrain.lobes.models.Xvector import Classifier

    torch.manual_seed(31)
    encoder = ECAPA_TDNN(24, channels=[32, 32, 32, 32, 96], kernel_sizes=[5, 3, 3, 3, 1],
                         dilations=[1, 2, 3, 4, 1], attention_channels=16, se_channels=8, lin_neurons=32)
    classifier = Classifier(input_shape=[None, None, 32], lin_blocks=1, lin_neurons=32, out_neurons=5)
    g = torch.Generator().manual_seed(32)
    with torch.no_grad():
        for module in (encoder, classifier):
            for name, p in module.named_parameters():
                p.copy_(torch.randn(p.shape, generator=g) * 0.2 + (1.0 if name.endswith("norm.weight") else 0.0))
            for name, b in module.named_buffers():
                if name.endswith("running_mean"):
                    b.copy_(torch.randn(b.shape, generator=g) * 0.2)
                elif name.endswith("running_var"):
                    b.copy_(torch.rand(b.shape, generator=g) + 0.5)
    base = fresh(Path(FIXTURES) / "ecapa_tdnn")
    source = base / "source"
    source.mkdir()
    torch.save(encoder.state_dict(), source / "embedding_model.ckpt")
    torch.save(classifier.state_dict(), source / "classifier.ckpt")
    labels = CategoricalEncoder()
    labels.update_from_iterable(["en: English", "de: German", "fr: French", "zh: Chinese", "yue: Cantonese"])
    labels.save(source / "label_encoder.txt")

    embedding = torch.load(source / "embedding_model.ckpt", map_location="cpu")
    classifier_state = torch.load(source / "classifier.ckpt", map_location="cpu")
    codes, names = ecapa_tdnn.read_label_encoder(str(source / "label_encoder.txt"))
    assert codes[0] == "en", codes
    # The filterbank the converter writes lies within float32 rounding of speechbrain's own.
    reference = ecapa_tdnn.speechbrain_filterbank(24)
    from speechbrain.processing.features import Filterbank
    fb = Filterbank(n_mels=24, n_fft=400, sample_rate=16000, f_min=0, f_max=8000, freeze=True)
    n = fb.all_freqs_mat.shape[1]
    ours = fb._create_fbank_matrix(fb.f_central.repeat(n, 1).T, fb.band.repeat(n, 1).T).double().numpy().T
    assert np.abs(ours - reference).max() < 2e-5
    with tempfile.TemporaryDirectory() as tmp:
        for kind in ("f32", "f16", "q8_0"):
            out = os.path.join(tmp, f"{kind}.gguf")
            ecapa_tdnn.convert(embedding, classifier_state, ecapa_tdnn.geometry_of(embedding, classifier_state),
                               codes, names, out, kind)
            write_manifest(out, base / f"expected-{kind.upper()}.json")


STEPS = {"yaml": write_yaml_case, "parakeet": parakeet_fixtures, "parakeet_nemo": nemo_parakeet_fixtures,
         "sortformer": sortformer_fixtures, "ecapa_tdnn": ecapa_fixtures, "canary_nemo": nemo_canary_fixtures}


def main(names):
    """Every fixture, or only the steps named (each archive saved anew changes its bytes)."""
    os.makedirs(OUT, exist_ok=True)
    for name in names or STEPS:
        STEPS[name]()
    print("wrote", OUT, FIXTURES)


if __name__ == "__main__":
    main(sys.argv[1:])
