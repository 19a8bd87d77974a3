"""MedASR at its published geometry, against transformers' LasrForCTC and LasrFeatureExtractor.

    medasr.py [CASE ...]        # default: every case; writes <cache>/medasr/<case>/

Case `ctc`: the class's defaults, the whole model: 512 wide, 8 heads of 64, 17 blocks, feed-forward 2048,
kernel 32, subsampling kernel 5 with 256 channels, 128 mel bands, 512 pieces with the blank at 0
(placeholder pieces: the released tokenizer is not at hand). Weights at the fan-in scale as
tools/reference/parakeet_reference.py draws them (batch-norm statistics random).

Per file type, on 30 s of espeak-ng speech: the extractor's features (its own code computes in float64; the
same code with float64 read as float32 gives the spread), the encoder output after its final norm, the CTC
logits of every frame, and every frame's argmax with its top-two margin (the greedy CTC path before
collapsing).
"""

import sys
import types

import numpy as np
import torch
import transformers.models.lasr.feature_extraction_lasr as extraction
from transformers import LasrCTCConfig, LasrFeatureExtractor, LasrForCTC

import common

import medasr as converter  # noqa: E402  (tools/convert, on the path through common)
import parakeet_reference  # noqa: E402

SEED = 2031
CASES = {"ctc": dict(vocab_size=512)}


class _Float32Torch(types.ModuleType):
    """torch with float64 read as float32, so the extractor's float64 code runs in float32."""

    def __init__(self):
        super().__init__("torch")

    def __getattr__(self, name):
        return torch.float32 if name == "float64" else getattr(torch, name)


def features(audio, mels):
    fe = LasrFeatureExtractor(feature_size=mels)
    f64 = fe(audio, sampling_rate=16000, return_tensors="pt")["input_features"][0].double().numpy()
    low = LasrFeatureExtractor(feature_size=mels)
    low.mel_filters = low.mel_filters.float()
    saved = extraction.torch
    extraction.torch = _Float32Torch()
    try:
        f32 = low(audio, sampling_rate=16000, return_tensors="pt")["input_features"][0]
    finally:
        extraction.torch = saved
    assert f32.dtype == torch.float32, f32.dtype
    return f64, f32.numpy(), fe.mel_filters.numpy()


def pieces(size):
    return ["<pad>", "</s>", "<unk>", "\u2581"] + [f"\u2581m{i}" for i in range(4, size)]


def build(case):
    torch.manual_seed(SEED)
    config = LasrCTCConfig(vocab_size=CASES[case]["vocab_size"], pad_token_id=0)
    model = LasrForCTC(config).eval()
    parakeet_reference.randomise(model, torch.Generator().manual_seed(SEED))
    return model


def gguf_name(key):
    rules = [(s.replace("{j}", j), d.replace("{j}", j)) for s, d in converter.RULES[:2] for j in converter.SUBSAMPLER]
    return converter.NameMap(rules + converter.RULES[2:], converter.IGNORED).target(key)


def run(model, mel, dtype):
    model = model.to(dtype)
    captured = {}
    hook = model.encoder.out_norm.register_forward_hook(lambda mod, i, o: captured.__setitem__("out", o))
    with torch.no_grad():
        logits = model(input_features=torch.from_numpy(mel).to(dtype)[None]).logits[0].double()
    hook.remove()
    return {"encoder": captured["out"][0].double().numpy(), "logits": logits.numpy()}


def generate(case, stamp):
    folder = common.cache_dir("medasr") / case
    folder.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(8)
    audio = common.speech(folder / "audio.wav", 30)
    model = build(case)
    f64, f32, mel_filters = features(audio, model.config.encoder_config.num_mel_bins)
    vocab = pieces(CASES[case]["vocab_size"])
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), model.config.to_dict(), str(path), vocab, mel_filters,
                          file_type.lower(), variant=f"real-geometry-{case}")
    weights = common.stored_weights(model.state_dict(), files, gguf_name)
    golden = common.Golden(folder / "golden.gguf", f"medasr-{case}-real-geometry")
    golden.features(f64, f32)
    common.ctc_goldens(golden, weights, model.load_state_dict, lambda dtype: run(model, f64, dtype), case, 0)
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    common.run_cases(argv, "medasr", CASES, generate, [__file__, converter.__file__, parakeet_reference.__file__], SEED)


if __name__ == "__main__":
    main(sys.argv[1:])
