"""torchaudio's cost for the same features as bench/frontend_bench.cpp, in microseconds per second of
audio, at 1, 2 and 8 torch threads (10 s of noise; best of several runs).

    tools/reference/.venv/bin/python tools/reference/frontend_timing.py
"""

import time

import torch
import torchaudio
import torchaudio.compliance.kaldi as kaldi

SECONDS = 10
audio = torch.randn(16000 * SECONDS, generator=torch.Generator().manual_seed(42)) * 0.3

mel_512 = torchaudio.transforms.MelSpectrogram(16000, n_fft=512, win_length=400, hop_length=160, n_mels=128,
                                               window_fn=lambda n: torch.hann_window(n, periodic=False),
                                               norm="slaney", mel_scale="slaney", power=2.0)
mel_400 = torchaudio.transforms.MelSpectrogram(16000, n_fft=400, win_length=400, hop_length=160, n_mels=80,
                                               norm="slaney", mel_scale="slaney", power=2.0)


def log_mel_512():
    x = torch.cat([audio[:1], audio[1:] - 0.97 * audio[:-1]])
    v = torch.log(mel_512(x) + 2.0 ** -24)
    return (v - v.mean(dim=1, keepdim=True)) / (v.std(dim=1, keepdim=True) + 1e-5)


def log_mel_400():
    v = torch.log10(torch.clamp(mel_400(audio), min=1e-10))[:, :-1]
    return (torch.maximum(v, v.max() - 8.0) + 4.0) / 4.0


def fbank():
    return kaldi.fbank(audio[None, :] * 32768.0, num_mel_bins=80, dither=0.0, window_type="hamming",
                       low_freq=20.0, high_freq=0.0, snip_edges=True)


def best_us_per_audio_second(fn, runs=20):
    fn()
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best * 1e6 / SECONDS


for threads in (1, 2, 8):
    torch.set_num_threads(threads)
    for name, fn in (("mel n_fft 512, 128 mels", log_mel_512), ("mel n_fft 400, 80 mels", log_mel_400),
                     ("kaldi fbank, 80 mels", fbank)):
        print(f"{name:26s} threads {threads}: {best_us_per_audio_second(fn):8.1f} us per audio second")
