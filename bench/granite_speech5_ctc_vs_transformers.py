#!/usr/bin/env python3
"""The library's Granite Speech 5 CTC run beside transformers' GraniteSpeech5ForCTC with its feature
extractor on the CPU, at the real geometry (the GraniteSpeech5EncoderConfig defaults, documented for the
470M checkpoint: 16 blocks 1024 wide, 8 heads, feed-forward 4096, context 128, kernel 7, subsampling in
blocks 0 and 1, 80 mels, 16384 pieces) with random weights.

    tools/reference/.venv/bin/python bench/granite_speech5_ctc_vs_transformers.py [BUILD_DIR] [--threads 2,8]
        [--runs N]

Both sides go from samples to CTC ids (features, encoder, head, argmax); ours also collapses and decodes.
Each measurement (and the writing of the models) runs in a process of its own: the median of N runs after
a warm-up, real-time factor (wall time / audio time, lower is faster) and peak resident memory. The models
(F32 and Q8_0) and 10 s and 60 s of espeak-ng speech go into a temporary folder. The F32 model is about
1.9 GB, so the whole run peaks well above 4 GB.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from torch_side import compare, timed  # noqa: E402


def pieces(count):
    return ["<blank>", "<unk>"] + [f"\u2581p{i}" for i in range(count - 2)]


def write_models(folder):
    import torch
    from transformers import GraniteSpeech5CTCConfig, GraniteSpeech5FeatureExtractor, GraniteSpeech5ForCTC

    import granite_speech5_ctc as converter

    torch.manual_seed(5)
    model = GraniteSpeech5ForCTC(GraniteSpeech5CTCConfig()).eval()
    model.save_pretrained(os.path.join(folder, "reference"))
    extractor = GraniteSpeech5FeatureExtractor(num_mel_bins=model.config.encoder_config.num_mel_bins)
    extractor.save_pretrained(os.path.join(folder, "reference"))
    state = dict(model.state_dict())
    vocab = pieces(model.config.vocab_size)
    for kind in ("f32", "q8_0"):
        converter.convert(state, model.config.to_dict(), os.path.join(folder, f"granite5_ctc-{kind}.gguf"), vocab,
                          extractor.mel_filters.mel_scale.fb.numpy(), kind)


def torch_side(folder, wav, threads, runs):
    """Runs in its own process: GraniteSpeech5ForCTC over one WAV; prints one JSON line."""
    import soundfile
    import torch
    from transformers import GraniteSpeech5FeatureExtractor, GraniteSpeech5ForCTC

    torch.set_num_threads(threads)
    model = GraniteSpeech5ForCTC.from_pretrained(os.path.join(folder, "reference")).eval()
    extractor = GraniteSpeech5FeatureExtractor.from_pretrained(os.path.join(folder, "reference"))
    audio, _ = soundfile.read(wav, dtype="float32")

    def once():
        features = extractor(audio, sampling_rate=16000, return_tensors="pt")["input_features"]
        with torch.inference_mode():
            return model(input_features=features).logits.argmax(-1)

    timed(once, len(audio) / 16000.0, runs)


def main(argv):
    compare(argv, os.path.abspath(__file__), "granite5_ctc", (10, 60), write_models, torch_side,
            reference="transformers")


if __name__ == "__main__":
    main(sys.argv[1:])
