"""Writes the voice-activity test clips (16 kHz mono 16-bit WAV) into a folder: espeak-ng speech with
pauses, digital silence, pink noise and the speech mixed into that noise. Everything is repeatable
(fixed voice and speed, sox in repeatable mode), so the clips match the committed golden probabilities.

    make_audio.py OUT_DIR
"""

import os
import subprocess
import sys
import tempfile

CLIPS = ("speech", "silence", "noise", "speech_noise")
SENTENCES = ("The quick brown fox jumps over the lazy dog.", "Please call me back after lunch.")


def run(*argv):
    subprocess.run(argv, check=True, timeout=60)


def make(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    sox = ["sox", "-R"]
    with tempfile.TemporaryDirectory(prefix="vad-audio-") as tmp:
        parts = []
        for i, text in enumerate(SENTENCES):
            raw = os.path.join(tmp, "raw%d.wav" % i)
            part = os.path.join(tmp, "part%d.wav" % i)
            run("espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, text)
            run(*sox, raw, "-r", "16000", "-c", "1", "-b", "16", part, "pad", "0.6", "0.9")
            parts.append(part)
        speech = os.path.join(out_dir, "speech.wav")
        run(*sox, *parts, speech)
        length = subprocess.run(["soxi", "-s", speech], check=True, capture_output=True, text=True,
                                timeout=60).stdout.strip()
        samples = length + "s"
        null_input = ["-r", "16000", "-c", "1", "-n", "-b", "16"]
        run(*sox, *null_input, os.path.join(out_dir, "silence.wav"), "trim", "0", samples)
        noise = os.path.join(out_dir, "noise.wav")
        run(*sox, *null_input, noise, "synth", samples, "pinknoise", "vol", "0.08")
        run(*sox, "-m", speech, noise, os.path.join(out_dir, "speech_noise.wav"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_audio.py OUT_DIR")
    make(sys.argv[1])
