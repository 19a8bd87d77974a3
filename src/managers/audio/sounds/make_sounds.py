#!/usr/bin/env python3
"""Writes the built-in feedback sounds: short two-note cues, 44.1 kHz mono 16-bit."""
import math
import struct
import sys
import wave

RATE = 44100


def note(freq, seconds, partials, decay):
    out = []
    for i in range(int(RATE * seconds)):
        t = i / RATE
        attack = min(1.0, t / 0.004)
        value = sum(a * math.sin(2 * math.pi * freq * m * t) * math.exp(-t * decay * m) for m, a in partials)
        out.append(attack * value)
    return out


def cue(freqs, partials, decay, gap=0.07, length=0.22):
    total = [0.0] * (int(RATE * gap) * (len(freqs) - 1) + int(RATE * length))
    for n, f in enumerate(freqs):
        start = int(RATE * gap) * n
        for i, v in enumerate(note(f, length, partials, decay)):
            total[start + i] += v
    peak = max(abs(v) for v in total)
    return [0.5 * v / peak for v in total]


def write(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", round(v * 32767)) for v in samples))


marimba = [(1, 1.0), (4, 0.25), (10, 0.05)]
pop = [(1, 1.0), (2, 0.4)]
folder = sys.argv[1] if len(sys.argv) > 1 else "."
write(f"{folder}/marimba_start.wav", cue([523.25, 783.99], marimba, 18))
write(f"{folder}/marimba_stop.wav", cue([783.99, 523.25], marimba, 18))
write(f"{folder}/pop_start.wav", cue([660.0, 990.0], pop, 40, gap=0.05, length=0.12))
write(f"{folder}/pop_stop.wav", cue([990.0, 660.0], pop, 40, gap=0.05, length=0.12))
