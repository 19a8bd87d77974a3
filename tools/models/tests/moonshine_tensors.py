"""Writes the float64 numpy network's encoder output and first-step logits for the samples given, so the
library's tests can hold its graphs to them on the same weights.

Usage: /usr/bin/python3 moonshine_tensors.py MODEL.gguf SAMPLES.f32 ENCODER_OUT LOGITS_OUT
SAMPLES.f32 holds little-endian f32 samples at 16 kHz; both outputs are written as little-endian f64."""

import sys

import numpy as np

from gguf_reader import GgufReader
from numpy_networks import Moonshine


def main():
    model_path, samples_path, encoder_path, logits_path = sys.argv[1:5]
    model = Moonshine(GgufReader(model_path))
    samples = np.fromfile(samples_path, "<f4").astype(np.float64)
    memory = model.encode(samples)
    memory.astype("<f8").tofile(encoder_path)
    model.logits(np.array([model.start]), memory).astype("<f8").tofile(logits_path)


if __name__ == "__main__":
    main()
