#!/usr/bin/env python3
"""The library's MedASR run beside transformers' LasrForCTC with its feature extractor on the CPU, at the
real geometry (the LasrCTCConfig defaults: 17 blocks 512 wide, 8 heads, feed-forward 2048, kernel 32,
128 mels, 512 pieces; about 105M parameters) with random weights.

    tools/reference/.venv/bin/python bench/medasr_vs_transformers.py [BUILD_DIR] [--threads 2,8] [--runs N]

Both sides go from samples to CTC logits (features, encoder, head); ours also decodes. Each measurement
(and the writing of the models) runs in a process of its own: the median of N runs after a warm-up,
real-time factor (wall time / audio time, lower is faster) and peak resident memory. The models (F32
and Q8_0; the head stays F32, its rows cannot be split into Q8_0 blocks) and 10 s and 60 s of espeak-ng
speech go into a temporary folder.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from torch_side import compare, timed  # noqa: E402


def pieces(count):
    return ["<pad>", "</s>", "<unk>", "\u2581"] + [f"\u2581p{i}" for i in range(count - 4)]


def write_models(folder):
    import torch
    from transformers import LasrCTCConfig, LasrFeatureExtractor, LasrForCTC

    import medasr as converter

    torch.manual_seed(5)
    model = LasrForCTC(LasrCTCConfig()).eval()
    model.save_pretrained(os.path.join(folder, "reference"))
    extractor = LasrFeatureExtractor(feature_size=model.config.encoder_config.num_mel_bins)
    extractor.save_pretrained(os.path.join(folder, "reference"))
    state = dict(model.state_dict())
    vocab = pieces(model.config.vocab_size)
    for kind in ("f32", "q8_0"):
        converter.convert(state, model.config.to_dict(), os.path.join(folder, f"medasr-{kind}.gguf"), vocab,
                          extractor.mel_filters.numpy(), kind)


def torch_side(folder, wav, threads, runs):
    """Runs in its own process: LasrForCTC over one WAV; prints one JSON line."""
    import soundfile
    import torch
    from transformers import LasrFeatureExtractor, LasrForCTC

    torch.set_num_threads(threads)
    model = LasrForCTC.from_pretrained(os.path.join(folder, "reference")).eval()
    extractor = LasrFeatureExtractor.from_pretrained(os.path.join(folder, "reference"))
    audio, _ = soundfile.read(wav, dtype="float32")

    def once():
        features = extractor(audio, sampling_rate=16000, return_tensors="pt")["input_features"]
        with torch.inference_mode():
            return model(input_features=features.float()).logits.argmax(-1)

    timed(once, len(audio) / 16000.0, runs)


def main(argv):
    compare(argv, os.path.abspath(__file__), "medasr", (10, 60), write_models, torch_side, reference="transformers")


if __name__ == "__main__":
    main(sys.argv[1:])
