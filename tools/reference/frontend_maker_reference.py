"""Front ends against the makers' own feature extractors, on the espeak-ng speech of the Parakeet tests.

    tools/reference/.venv/bin/python tools/reference/frontend_maker_reference.py

Writes, per family, frontend_maker.gguf beside the family's tests (speech/src/arch/<family>/tests/golden/,
data/ for Sortformer):
  short.features   the maker's features of quick_fox.wav, [mels, frames] (ggml ne = [frames, mels]), from
                   its float64 run; every frame of its output, the zeroed one past the audio included
                   (Qwen3-ASR: the frames its attention mask keeps)
  short.spread     the largest |float32 run - float64 run| of the maker's own code on the same audio
  long.features    every LONG_STRIDE-th frame of the features of 30 s of the same speech (the clip tiled;
                   the tests tile it the same way), float64 run; long.spread as above
and for Qwen3-ASR and Sortformer, whose small test models have 16 mel bands, frontend_128.gguf (for
FunASR-Nano, 8 bands, frontend_80.gguf): a random model of the same small geometry with the published
bands, converted by the family's converter, so the library builds its front end from a model file as it
does for the released models.

The makers' front ends, at the published settings:
  canary       transformers' ParakeetFeatureExtractor (CanaryProcessor's extractor), 128 bands
  cohere       transformers' CohereAsrFeatureExtractor, dither 0 (its default adds deterministic noise of
               1e-5, which we do not add)
  canary_qwen  NeMo's AudioToMelSpectrogramPreprocessor as the released model configures it (128 bands,
               per-feature normalisation); transformers has no processor for the model
  qwen3_asr    transformers' Qwen3ASRFeatureExtractor (its frames past the audio are dropped by the
               extractor's attention mask)
  sortformer   NeMo's AudioToMelSpectrogramPreprocessor as the released streaming model configures it
               (128 bands, no normalisation)
  funasr_nano  transformers' FunAsrNanoFeatureExtractor (80 bands stacked 7 every 6 frames), see
               funasr_pair for the two changes made to it
NeMo's preprocessor runs in eval mode, where it adds no dither.

float64 runs: the makers' code is run with its modules' float32 turned into float64 (numpy and torch; NeMo
casts its input to float32 otherwise), NeMo's module also with .double(), on float64 audio.
"""

import contextlib
import importlib
import os
import sys
import types

import numpy as np
import soundfile
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
from golden_gguf import GoldenWriter  # noqa: E402

AUDIO = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
LONG_SAMPLES = 30 * 16000
LONG_STRIDE = 16
BANDS = {"funasr_nano": 80 * 7}  # the stacked frames' width; 128 mel bands elsewhere
ARCH = os.path.join(ROOT, "speech", "src", "arch")


def tiled(audio, n):
    return np.tile(audio, n // len(audio) + 1)[:n]


class _Wide(types.ModuleType):
    """A stand-in for numpy or torch whose float32 is float64."""

    def __init__(self, real):
        super().__init__(real.__name__)
        self._real = real

    def __getattr__(self, name):
        return getattr(self._real, "float64" if name == "float32" else name)


@contextlib.contextmanager
def float64_modules(*names):
    mods = [importlib.import_module(n) for n in names]
    mods.append(importlib.import_module("transformers.feature_extraction_sequence_utils"))
    saved = [(m, dict(np=getattr(m, "np", None), torch=getattr(m, "torch", None))) for m in mods]
    dtype = torch.get_default_dtype()
    try:
        for m, _ in saved:
            for key, real in (("np", np), ("torch", torch)):
                if hasattr(m, key):
                    setattr(m, key, _Wide(real))
        torch.set_default_dtype(torch.float64)
        yield
    finally:
        torch.set_default_dtype(dtype)
        for m, old in saved:
            for key, value in old.items():
                if value is not None:
                    setattr(m, key, value)


def transformers_pair(module, make, call):
    """(float32, float64) features [frames, mels] of a transformers extractor made by `make`."""

    def run(audio):
        out = np.asarray(call(make(), audio))
        return out

    def both(audio):
        f32 = run(audio.astype(np.float32))
        with float64_modules(module):
            f64 = run(audio.astype(np.float64))
        assert f64.dtype == np.float64, f"{module}: the float64 run gave {f64.dtype}"
        return f32.astype(np.float64), f64

    return both


def nemo_pair(normalize):
    from nemo.collections.asr.modules import AudioToMelSpectrogramPreprocessor

    pre = AudioToMelSpectrogramPreprocessor(sample_rate=16000, normalize=normalize, window_size=0.025,
                                            window_stride=0.01, window="hann", features=128, n_fft=512, log=True,
                                            frame_splicing=1, dither=1e-5, pad_to=0, pad_value=0.0).eval()

    def run(module, audio, dtype):
        x = torch.from_numpy(audio.astype(dtype))[None]
        with torch.no_grad():
            feats, length = module(input_signal=x, length=torch.tensor([len(audio)]))
        assert int(length[0]) == feats.shape[2] - 1  # the last frame, past the audio, is zeroed
        return feats[0].T.numpy()

    def both(audio):
        f32 = run(pre.float(), audio, np.float32)
        with float64_modules("nemo.collections.asr.modules.audio_preprocessing",
                             "nemo.collections.asr.parts.preprocessing.features"):
            f64 = run(pre.double(), audio, np.float64)
        assert f64.dtype == np.float64
        return f32.astype(np.float64), f64

    return both


def padded_frames(fe, audio):
    """The extractor's output [frames, mels], the frame past the audio included as it zeroes it."""
    return fe(audio, sampling_rate=16000, return_tensors="pt").input_features[0].numpy()


def qwen3_call(fe, audio):
    out = fe(audio, sampling_rate=16000, return_tensors="np", return_attention_mask=True)
    return out["input_features"][0][:, :int(out["attention_mask"][0].sum())].T


def funasr_pair():
    """FunAsrNanoFeatureExtractor on samples times 32768 (FunASR's convention, which the model files carry;
    the extractor leaves the scaling to its caller), with kaldi's mel banks replaced by the triangles our
    front end draws (straight in Hz between mel-spaced corners; kaldi draws them straight in mel)."""
    import torchaudio.compliance.kaldi as kaldi
    from frontend_goldens import hz_linear_mel_banks
    from transformers import FunAsrNanoFeatureExtractor

    module = "transformers.models.fun_asr_nano.feature_extraction_fun_asr_nano"
    both = transformers_pair(module, FunAsrNanoFeatureExtractor, lambda fe, audio: fe(
        audio * 32768.0, sampling_rate=16000, return_tensors="pt").input_features[0].numpy())

    def with_our_banks(audio):
        original = kaldi.get_mel_banks
        kaldi.get_mel_banks = hz_linear_mel_banks
        try:
            return both(audio)
        finally:
            kaldi.get_mel_banks = original

    def report(audio):
        f32, f64 = with_our_banks(audio)
        own = both(audio)[1]
        print(f"funasr_nano: kaldi's own banks differ from ours by up to {np.abs(own - f64).max():.3g}")
        return f32, f64

    return report


def makers():
    from transformers import CohereAsrFeatureExtractor, ParakeetFeatureExtractor, Qwen3ASRFeatureExtractor

    parakeet = "transformers.models.parakeet.feature_extraction_parakeet"
    cohere = "transformers.models.cohere_asr.feature_extraction_cohere_asr"
    qwen3 = "transformers.models.qwen3_asr.feature_extraction_qwen3_asr"
    return {
        "canary": transformers_pair(parakeet, lambda: ParakeetFeatureExtractor(feature_size=128), padded_frames),
        "cohere": transformers_pair(cohere, lambda: CohereAsrFeatureExtractor(dither=0.0), padded_frames),
        "canary_qwen": nemo_pair("per_feature"),
        "qwen3_asr": transformers_pair(qwen3, Qwen3ASRFeatureExtractor, qwen3_call),
        "sortformer": nemo_pair("NA"),
        "funasr_nano": funasr_pair(),
    }


def golden_dir(family):
    return os.path.join(ARCH, family, "tests", "data" if family == "sortformer" else "golden")


def qwen3_model(path):
    import qwen3_asr_reference as ref
    import qwen3_asr as converter

    ref.AUDIO["num_mel_bins"] = 128
    tok, pieces, merges = ref.vocabulary()
    ids = {p: i for i, p in enumerate(pieces)}
    model = ref.build(ref.SEED, len(pieces), ids)
    types_ = [3 if p in ref.SPECIAL else 1 for p in pieces]
    converter.convert(model.state_dict(), model.config.to_dict(), path, "f32", pieces=pieces, merges=merges,
                      types=types_, variant="qwen3-asr-frontend-128")


def funasr_nano_model(path):
    import funasr_nano_reference as ref
    import funasr_nano as converter

    ref.AUDIO["num_mel_bins"] = 80
    tok, pieces, merges = ref.vocabulary()
    ids = {p: i for i, p in enumerate(pieces)}
    model = ref.build(ref.SEED, len(pieces), ids)
    types_ = [3 if p in ref.SPECIAL else 1 for p in pieces]
    converter.convert(model.state_dict(), model.config.to_dict(), path, "f32", pieces=pieces, merges=merges,
                      types=types_, variant="fun-asr-nano-frontend-80",
                      frontend=dict(feature_size=80, num_frames_lfr=ref.LFR_M, stride_lfr=ref.LFR_N))


def sortformer_model(path):
    from omegaconf import OmegaConf
    import sortformer_reference as ref
    import sortformer as converter

    model = ref.build_model(ref.config(n_mels=128))
    converter.convert(model.state_dict(), OmegaConf.to_container(model.cfg, resolve=True), path,
                      variant="sortformer-frontend-128")


def main():
    torch.set_num_threads(2)
    audio, rate = soundfile.read(AUDIO, dtype="float64")
    assert rate == 16000
    long = tiled(audio, LONG_SAMPLES)
    for family, pair in makers().items():
        out = GoldenWriter(os.path.join(golden_dir(family), "frontend_maker.gguf"), "frontend_maker")
        out.i32("long.samples", LONG_SAMPLES)
        out.i32("long.stride", LONG_STRIDE)
        out.i32("bands", BANDS.get(family, 128))
        for name, clip in (("short", audio), ("long", long)):
            f32, f64 = pair(clip)
            spread = float(np.abs(f32 - f64).max())
            feats = f64.T[:, ::LONG_STRIDE] if name == "long" else f64.T
            out.tensor(f"{name}.features", np.ascontiguousarray(feats))
            out.tensor(f"{name}.spread", np.array([spread]))
            print(f"{family} {name}: {f64.shape[0]} frames x {f64.shape[1]} bands, float32/float64 spread "
                  f"{spread:.3g}, largest |value| {np.abs(f64).max():.3g}")
        out.close()
    qwen3_model(os.path.join(golden_dir("qwen3_asr"), "frontend_128.gguf"))
    sortformer_model(os.path.join(golden_dir("sortformer"), "frontend_128.gguf"))
    funasr_nano_model(os.path.join(golden_dir("funasr_nano"), "frontend_80.gguf"))


if __name__ == "__main__":
    sys.exit(main())
