#!/usr/bin/env python3
"""Tone levels of two signals by numpy's FFT, for the resampler test.

    tone_levels.py INPUT.f32 INPUT_RATE OUTPUT.f32 OUTPUT_RATE FREQ...

Each file holds mono 32-bit floats. Prints one JSON object: for each signal and each frequency, the
frequency of the strongest bin within 3 bins of it and that bin's level in dB relative to a full-scale
sine, measured with a Blackman-Harris window.
"""
import json
import sys

import numpy as np


def levels(path, rate, freqs):
    x = np.fromfile(path, dtype=np.float32).astype(np.float64)
    n = len(x)
    t = np.arange(n) / (n - 1)
    w = 0.35875 - 0.48829 * np.cos(2 * np.pi * t) + 0.14128 * np.cos(4 * np.pi * t) - 0.01168 * np.cos(6 * np.pi * t)
    spectrum = np.abs(np.fft.rfft(x * w)) * 2.0 / np.sum(w)
    bin_hz = rate / n
    out = []
    for f in freqs:
        k = int(round(f / bin_hz))
        lo, hi = max(0, k - 3), min(len(spectrum), k + 4)
        j = lo + int(np.argmax(spectrum[lo:hi]))
        out.append({"freq": j * bin_hz, "db": float(20 * np.log10(max(spectrum[j], 1e-12)))})
    return out


def main():
    in_path, in_rate, out_path, out_rate = sys.argv[1], float(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    freqs = [float(f) for f in sys.argv[5:]]
    print(json.dumps({"input": levels(in_path, in_rate, freqs), "output": levels(out_path, out_rate, freqs)}))


if __name__ == "__main__":
    main()
