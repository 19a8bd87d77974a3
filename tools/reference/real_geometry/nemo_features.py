"""The NeMo preprocessor's log-mel as transformers' extractors hold it (ParakeetFeatureExtractor for Parakeet
and Canary, CohereAsrFeatureExtractor for Cohere) run twice: its own float32 code, and the same code in
float64 (float64 the default type and torch.float32 read as float64 inside the extractor's module)."""

import types

import numpy as np
import torch
import transformers.models.parakeet.feature_extraction_parakeet as extraction
from transformers import ParakeetFeatureExtractor


class _Float64Torch(types.ModuleType):
    def __init__(self):
        super().__init__("torch")

    def __getattr__(self, name):
        return torch.float64 if name == "float32" else getattr(torch, name)


def features(audio, mels, extractor=ParakeetFeatureExtractor, module=extraction, **settings):
    """(float64, float32) features of `audio`, each [frames, mels], all frames (the last one zeroed)."""
    fe = extractor(feature_size=mels, **settings)
    f32 = fe(audio, sampling_rate=16000, return_tensors="pt").input_features[0].numpy()
    fe.mel_filters = fe.mel_filters.double()
    saved = module.torch
    module.torch = _Float64Torch()
    torch.set_default_dtype(torch.float64)  # its window
    try:
        f64 = fe(torch.from_numpy(audio.astype(np.float64)), sampling_rate=16000,
                 return_tensors="pt").input_features[0]
    finally:
        module.torch = saved
        torch.set_default_dtype(torch.float32)
    assert f64.dtype == torch.float64, f64.dtype
    return f64.numpy(), f32
