"""Golden features for the log-mel and Kaldi filter-bank front ends.

Writes speech/tests/golden/audio/{speech,tone,silence}.wav (espeak-ng and sox, 16 kHz mono 16-bit) and
speech/tests/golden/frontend/*.f32 with frontend/manifest.json, which lists every case: the audio, the
front-end configuration, the output shape and the tolerance the C++ tests apply.

References:
- log-mel: framing, windows and padding checked against torch.stft, power spectra from numpy's rfft in
  double precision, torchaudio's Slaney filterbank (melscale_fbanks, norm and scale "slaney"); the
  logarithms and normalisations follow the front end's conventions in double precision.
- Kaldi filter bank: torchaudio.compliance.kaldi.fbank with the front end's options, its mel banks
  replaced by triangles that are straight in Hz between mel-spaced corners (the front end's deliberate
  difference from Kaldi), then low-frame-rate stacking and CMVN in numpy.
"""

import json
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import soundfile
import torch
import torchaudio
import torchaudio.compliance.kaldi as kaldi

ROOT = Path(__file__).resolve().parents[2]
GOLDEN = ROOT / "speech" / "tests" / "golden"
AUDIO = GOLDEN / "audio"
OUT = GOLDEN / "frontend"


def make_audio():
    AUDIO.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        raw = Path(tmp) / "espeak.wav"
        subprocess.run(["espeak-ng", "-w", str(raw), "Seven quick foxes jumped."], check=True, timeout=60)
        subprocess.run(["sox", "-D", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(AUDIO / "speech.wav"),
                        "trim", "0.1", "0.6"], check=True, timeout=60)
    subprocess.run(["sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", str(AUDIO / "tone.wav"),
                    "synth", "0.25", "sine", "440", "sine", "1250", "remix", "-", "gain", "-6"],
                   check=True, timeout=60)
    subprocess.run(["sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", str(AUDIO / "silence.wav"),
                    "trim", "0", "0.25"], check=True, timeout=60)


def read_wav(name):
    data, rate = soundfile.read(AUDIO / f"{name}.wav", dtype="int16")
    assert rate == 16000 and data.ndim == 1
    return data.astype(np.float32) / 32768.0


# ---------------------------------------------------------------- log-mel

MEL_DEFAULTS = dict(sample_rate=16000, num_mels=128, n_fft=512, win_length=400, hop_length=160,
                    pre_emphasis=0.97, f_min=0.0, f_max=8000.0, pad_mode="reflect", window="hann_symmetric",
                    normalize="per_feature", global_log_mel_max=1.5, log_clamp_min=0.0, top_db=0.0,
                    ceil_frame_count=False, keep_frames=0)


def f32(v):
    return float(np.float32(v))


def mel_window(c):
    n = c["win_length"]
    if c.get("window_values") is not None:
        w = np.asarray(c["window_values"], dtype=np.float64)[:n]
        offset = 0 if c["pad_mode"] == "none" else (c["n_fft"] - n) // 2
    else:
        if c["window"] == "hann_periodic":
            w = torch.hann_window(n, periodic=True, dtype=torch.float64).numpy()
        elif c["window"] == "hamming_periodic":
            w = torch.hamming_window(n, periodic=True, dtype=torch.float64).numpy()
        else:
            w = torch.hann_window(n, periodic=False, dtype=torch.float64).numpy()
        offset = (c["n_fft"] - n) // 2
    full = np.zeros(c["n_fft"])
    full[offset:offset + len(w)] = w
    return full


def mel_frames(x, c):
    y = x.astype(np.float64)
    pre = f32(c["pre_emphasis"])
    if pre != 0.0:
        y = np.concatenate([y[:1], y[1:] - pre * y[:-1]])
    n, hop, p = len(y), c["hop_length"], c["n_fft"] // 2
    if c["pad_mode"] == "none":
        padded = np.concatenate([y, np.zeros(c["n_fft"] - c["win_length"])])
        count = (n - c["win_length"]) // hop + 1
    else:
        padded = np.pad(y, p, mode="constant" if c["pad_mode"] == "constant" else "reflect")
        count = -(-n // hop) if c["ceil_frame_count"] else n // hop + 1
    idx = np.arange(c["n_fft"])[None, :] + hop * np.arange(count)[:, None]
    return padded[idx], padded


def mel_reference(x, c):
    frames, padded = mel_frames(x, c)
    window = mel_window(c)
    spectrum = np.fft.rfft(frames * window, axis=1)
    if c["pad_mode"] != "none":
        # The same framing through torch.stft.
        stft = torch.stft(torch.from_numpy(padded[c["n_fft"] // 2:len(padded) - c["n_fft"] // 2].copy()),
                          c["n_fft"], c["hop_length"], window=torch.from_numpy(window), center=True,
                          pad_mode="constant" if c["pad_mode"] == "constant" else "reflect",
                          return_complex=True).numpy().T
        assert np.allclose(stft[:len(spectrum)], spectrum, atol=1e-9)
    power = np.abs(spectrum) ** 2
    if c.get("mel_filterbank") is not None:
        fb = np.asarray(c["mel_filterbank"], dtype=np.float32).astype(np.float64).reshape(c["num_mels"], -1)
    else:
        fb = torchaudio.functional.melscale_fbanks(c["n_fft"] // 2 + 1, f32(c["f_min"]), f32(c["f_max"]),
                                                   c["num_mels"], c["sample_rate"], norm="slaney",
                                                   mel_scale="slaney").numpy().T.astype(np.float64)
    e = fb @ power.T  # mels x frames
    norm = c["normalize"]
    if norm == "sentence_mean":
        amin = f32(c["log_clamp_min"]) if c["log_clamp_min"] > 0 else f32(1e-10)
        v = 10 * np.log10(np.maximum(e, amin))
    elif norm in ("per_utterance", "global"):
        v = np.log10(np.maximum(e, 1e-10))
    elif c["log_clamp_min"] > 0:
        v = np.log(np.maximum(e, f32(c["log_clamp_min"])))
    else:
        v = np.log(e + 2.0 ** -24)
    F = v.shape[1]
    if norm == "sentence_mean":
        if c["top_db"] > 0:
            v = np.maximum(v, v.max() - f32(c["top_db"]))
        v = v - v.mean(axis=1, keepdims=True)
    elif norm == "none":
        if c["pad_mode"] != "none":
            v[:, len(x) // c["hop_length"]:] = 0
    elif norm in ("per_utterance", "global"):
        k = c["keep_frames"] if c["keep_frames"] > 0 else F - 1
        v = v[:, :k]
        top = v.max() if norm == "per_utterance" else f32(c["global_log_mel_max"])
        v = (np.maximum(v, top - 8.0) + 4.0) / 4.0
    else:
        V = F - 1 if c["pad_mode"] == "constant" else F
        mu = v[:, :V].mean(axis=1, keepdims=True)
        sd = v[:, :V].std(axis=1, ddof=1, keepdims=True)
        v[:, :V] = (v[:, :V] - mu) / (sd + f32(1e-5))
        if V < F:
            v[:, V] = 0
    return v


def htk_filterbank(n_fft, n_mels):
    return torchaudio.functional.melscale_fbanks(n_fft // 2 + 1, 0.0, 8000.0, n_mels, 16000, norm=None,
                                                 mel_scale="htk").numpy().T.astype(np.float32)


# Tolerances: the power-of-two path rounds the power spectrum and the mel product to f32, the other path
# transforms in f32; decibel outputs are ten times a log10.
MEL_CASES = [
    # name, audio, overrides, atol, rtol
    ("default_speech", "speech", {}, 2e-4, 0),
    ("default_tone", "tone", {}, 2e-4, 0),
    ("default_silence", "silence", {}, 1e-6, 0),
    ("constant_periodic_speech", "speech",
     dict(num_mels=80, pad_mode="constant", window="hann_periodic"), 2e-4, 0),
    ("whisper_dft_speech", "speech",
     dict(num_mels=80, n_fft=400, pre_emphasis=0.0, window="hann_periodic", normalize="per_utterance"), 1e-4, 0),
    ("whisper_dft_silence", "silence",
     dict(num_mels=80, n_fft=400, pre_emphasis=0.0, window="hann_periodic", normalize="per_utterance"), 1e-4, 0),
    ("global_keep_speech", "speech",
     dict(num_mels=64, pre_emphasis=0.0, window="hann_periodic", normalize="global", keep_frames=40), 1e-5, 0),
    ("decibel_hamming_none_speech", "speech",
     dict(num_mels=64, pad_mode="none", window="hamming_periodic", normalize="sentence_mean", top_db=80.0,
          pre_emphasis=0.0), 1e-3, 0),
    ("decibel_dft_tone", "tone",
     dict(num_mels=40, n_fft=400, win_length=320, normalize="sentence_mean", log_clamp_min=1e-5), 5e-4, 0),
    ("none_clamp_dft_speech", "speech",
     dict(num_mels=64, n_fft=400, normalize="none", log_clamp_min=1e-5), 1e-4, 0),
    ("none_ceil_tone", "tone",
     dict(num_mels=64, normalize="none", ceil_frame_count=True), 2e-5, 0),
]


def model_tables_case():
    # A filterbank and a window delivered by the model file, no padding: the window sits at offset 0.
    window = torch.hamming_window(240, periodic=False, dtype=torch.float64).numpy().astype(np.float32)
    return ("model_tables_speech", "speech",
            dict(num_mels=24, n_fft=256, win_length=240, hop_length=128, pad_mode="none",
                 mel_filterbank=htk_filterbank(256, 24).ravel().tolist(), window_values=window.tolist(),
                 pre_emphasis=0.0), 2e-4, 0)


# ---------------------------------------------------------------- Kaldi filter bank

def hz_linear_mel_banks(num_bins, window_length_padded, sample_freq, low_freq, high_freq, vtln_low, vtln_high,
                        vtln_warp_factor, *args, **kwargs):
    """Mel-spaced corners, triangles straight in Hz; replaces kaldi.get_mel_banks."""
    num_fft_bins = window_length_padded // 2
    nyquist = float(np.float32(sample_freq / 2))
    mel_low = 1127.0 * np.log(1.0 + 20.0 / 700.0)
    mel_high = 1127.0 * np.log(1.0 + nyquist / 700.0)
    delta = (mel_high - mel_low) / (num_bins + 1)
    to_hz = lambda m: 700.0 * (np.exp(m / 1127.0) - 1.0)
    b = np.arange(num_bins)[:, None]
    left, centre, right = to_hz(mel_low + b * delta), to_hz(mel_low + (b + 1) * delta), to_hz(mel_low + (b + 2) * delta)
    f = np.arange(num_fft_bins)[None, :] * sample_freq / window_length_padded
    up = np.where((f > left) & (f <= centre), (f - left) / (centre - left), 0.0)
    down = np.where((f > centre) & (f < right), (right - f) / (right - centre), 0.0)
    bins = np.maximum(up + down, 0.0)
    return torch.from_numpy(bins), torch.from_numpy(centre[:, 0])


def fbank_reference(x, c, dtype=np.float64):
    """The filter bank, stacked and normalised, computed in `dtype` throughout."""
    wave = x.astype(dtype) * (32768.0 if c["upscale_samples"] else 1.0)
    original = kaldi.get_mel_banks
    kaldi.get_mel_banks = hz_linear_mel_banks
    try:
        feats = kaldi.fbank(torch.from_numpy(wave)[None, :], num_mel_bins=c["num_mels"],
                            frame_length=c["frame_length"] / 16.0, frame_shift=c["frame_shift"] / 16.0,
                            dither=0.0, preemphasis_coefficient=0.97, remove_dc_offset=True, window_type="hamming",
                            round_to_power_of_two=True, sample_frequency=16000.0, low_freq=20.0, high_freq=0.0,
                            snip_edges=True, use_energy=False, use_log_fbank=True, use_power=True).numpy()
    finally:
        kaldi.get_mel_banks = original
    T = feats.shape[0]
    m, n = c["lfr_m"], c["lfr_n"]
    left = (m - 1) // 2
    rows = []
    for j in range(-(-T // n)):
        idx = np.clip(np.arange(m) + j * n - left, 0, T - 1)
        rows.append(feats[idx].reshape(-1))
    out = np.asarray(rows)
    if c["apply_cmvn"]:
        out = (out + np.asarray(c["cmvn_shift"], dtype=np.float32)) * np.asarray(c["cmvn_scale"], dtype=np.float32)
    return out


def fbank_cases():
    rng = np.random.default_rng(5)
    dim = 80 * 7
    shift = rng.uniform(-12.0, -6.0, dim).astype(np.float32)
    scale = rng.uniform(0.2, 0.5, dim).astype(np.float32)
    sense = dict(num_mels=80, sample_rate=16000, frame_length=400, frame_shift=160, lfr_m=7, lfr_n=6,
                 output_dim=dim, upscale_samples=True, apply_cmvn=True, cmvn_shift=shift.tolist(),
                 cmvn_scale=scale.tolist())
    plain = dict(num_mels=40, sample_rate=16000, frame_length=400, frame_shift=160, lfr_m=1, lfr_n=1,
                 output_dim=40, upscale_samples=False, apply_cmvn=False, cmvn_shift=[], cmvn_scale=[])
    short = dict(plain, num_mels=23, frame_length=256, frame_shift=128, lfr_m=3, lfr_n=2, output_dim=69)
    # Features are logs; a few parts in a million of the energies, scaled by CMVN.
    return [("sensevoice_speech", "speech", sense, 5e-4), ("plain_tone", "tone", plain, 5e-4),
            ("short_frames_speech", "speech", short, 5e-4)]


def split_tables(name, c):
    """Moves the long lists of a configuration into .f32 files beside the manifest."""
    c = dict(c)
    tables = {}
    for key in ("mel_filterbank", "window_values", "cmvn_shift", "cmvn_scale"):
        if c.get(key):
            file = f"{name}.{key}.f32"
            np.asarray(c.pop(key), dtype=np.float32).tofile(OUT / file)
            tables[key] = file
        else:
            c.pop(key, None)
    c["tables"] = tables
    return c


def main():
    make_audio()
    OUT.mkdir(parents=True, exist_ok=True)
    manifest = {"mel": [], "fbank": []}
    for name, audio, overrides, atol, rtol in MEL_CASES + [model_tables_case()]:
        c = dict(MEL_DEFAULTS, **overrides)
        ref = mel_reference(read_wav(audio), c).astype(np.float32)
        ref.tofile(OUT / f"{name}.f32")
        manifest["mel"].append(dict(name=name, audio=audio, config=split_tables(name, c), rows=ref.shape[0], columns=ref.shape[1],
                                    atol=atol, rtol=rtol))
    for name, audio, c, atol in fbank_cases():
        ref = fbank_reference(read_wav(audio), c).astype(np.float32)
        ref.tofile(OUT / f"{name}.f32")
        manifest["fbank"].append(dict(name=name, audio=audio, config=split_tables(name, c), frames=ref.shape[0], atol=atol))
    (OUT / "manifest.json").write_text(json.dumps(manifest, indent=1) + "\n")
    print(f"wrote {len(manifest['mel'])} mel and {len(manifest['fbank'])} fbank cases to {OUT}")


if __name__ == "__main__":
    main()
