"""Compares the level meter with an independent numpy reading of the same bar formula."""
import subprocess
import sys

import numpy as np

WINDOW = 512


def bands():
    out = []
    for k in range(16):
        def bin_of(t):
            t = np.float32(t)
            hz = np.float32(400) + np.float32(3600) * t * t
            return int(hz * np.float32(512) / np.float32(16000))
        lo, hi = bin_of(k * 0.0625), bin_of((k + 1) * 0.0625)
        out.append((min(lo, 256), min(hi if hi > lo else lo + 1, 256)))
    return out


def reference_bars(window_samples):
    s = window_samples.astype(np.float32)
    total = np.float32(0)
    for v in s:
        total = np.float32(total + v)
    mean = np.float32(total / np.float32(WINDOW))
    i = np.arange(WINDOW, dtype=np.float32)
    hann = np.float32(0.5) * (np.float32(1) - np.cos(i * np.float32(6.2831855) * np.float32(0.001953125)))
    spectrum = np.fft.fft(((s - mean) * hann).astype(np.float64))
    bars = []
    for start, end in bands():
        power = np.mean(np.abs(spectrum[start:end]) ** 2)
        db = 20 * np.log10(np.sqrt(power) / 512) if power > 1e-12 else -80.0
        level = np.clip((db + 68) / 38, 0, 1)
        bars.append(float(np.clip((level * 1.3) ** 0.7, 0, 1)))
    for k in range(1, 15):
        bars[k] = bars[k] * 0.7 + bars[k - 1] * 0.15 + bars[k + 1] * 0.15
    return bars


def signals():
    rng = np.random.default_rng(7)
    t = np.arange(WINDOW) / 16000.0
    yield "silence", np.zeros(WINDOW)
    for hz in (440.0, 1000.0, 2500.0, 3900.0):
        yield f"sine {hz}", 0.5 * np.sin(2 * np.pi * hz * t)
    yield "quiet sine", 0.003 * np.sin(2 * np.pi * 700 * t)
    yield "offset chord", 0.3 + 0.2 * np.sin(2 * np.pi * 600 * t) + 0.1 * np.sin(2 * np.pi * 1800 * t)
    yield "white noise", rng.normal(0, 0.1, WINDOW)
    yield "clipped", np.clip(3 * np.sin(2 * np.pi * 300 * t), -1, 1)


def main():
    probe = sys.argv[1]
    names, windows = zip(*signals())
    audio = np.concatenate(windows).astype("<f4")
    output = subprocess.run([probe], input=audio.tobytes(), capture_output=True, check=True, timeout=60).stdout
    rows = [list(map(float, line.split())) for line in output.decode().splitlines()]
    assert len(rows) == len(windows), f"{len(rows)} windows measured, {len(windows)} expected"
    failures = []
    for name, window, got in zip(names, windows, rows):
        want = reference_bars(window)
        if len(got) != 16 or np.max(np.abs(np.array(got) - np.array(want))) > 2e-4:
            failures.append(f"{name}: got {np.round(got, 5)} want {np.round(want, 5)}")
    quiet = rows[0]
    if any(v != 0.0 for v in quiet):
        failures.append(f"silence must give zero bars: {quiet}")
    if failures:
        print("\n".join(failures))
        return 1
    print(f"{len(rows)} windows agree with numpy")
    return 0


if __name__ == "__main__":
    sys.exit(main())
