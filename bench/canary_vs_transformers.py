"""Canary at the class's default geometry (about 1B parameters) beside transformers' generate on the CPU.

    tools/reference/.venv/bin/python bench/canary_vs_transformers.py prepare DIR
    tools/reference/.venv/bin/python bench/canary_vs_transformers.py reference DIR AUDIO.wav THREADS TOKENS
    bench/canary_bench DIR/canary_f32.gguf AUDIO.wav THREADS TOKENS      (ours; MURMEX_NO_REPETITION_GUARD=1)

`prepare` builds CanaryForConditionalGeneration with its default configuration and random weights (seed 0),
converts them with tools/convert/canary.py to F32 and Q8_0 model files, and writes 10 s and 30 s of
espeak-ng speech. The vocabulary is a made-up one of the decoder's 16384 pieces holding the prompt's
special tokens. `reference` rebuilds the same weights from the seed, computes transformers' own features,
and times the encoder, the prefill (generate with one new token) and a generate of exactly TOKENS new
tokens from our prompt; it prints one JSON line like canary_bench's. Run every configuration in its own
process so the peak resident memory belongs to it.
"""

import json
import os
import resource
import subprocess
import sys
import time

import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))

SPECIAL = ["<unk>", "<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|transcribe|>",
           "<|translate|>", "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>",
           "<|diarize|>", "<|nodiarize|>", "<|emo:undefined|>", "<|en|>", "<|de|>", "\u2581"]
SENTENCE = ("The quick brown fox jumps over the lazy dog while the bird listens and writes down "
            "every word it hears. ")


class Pieces:
    """The few SentencePiece calls the converter makes, over made-up pieces."""

    def __init__(self, n):
        self.pieces = SPECIAL + [f"\u2581w{i}" if i % 3 == 0 else f"w{i}" for i in range(n - len(SPECIAL))]

    def get_piece_size(self):
        return len(self.pieces)

    def id_to_piece(self, i):
        return self.pieces[i]

    def get_score(self, i):
        return -float(i)

    def is_unknown(self, i):
        return i == 0

    def is_control(self, i):
        return False

    def piece_to_id(self, piece):
        return self.pieces.index(piece)


def build():
    from transformers import CanaryConfig, CanaryForConditionalGeneration

    torch.manual_seed(0)
    config = CanaryConfig(pad_token_id=1, eos_token_id=2, bos_token_id=3)
    return CanaryForConditionalGeneration(config).eval(), config


def speech(path, seconds):
    raw = path + ".raw.wav"
    text = SENTENCE * 8
    subprocess.run(["espeak-ng", "-w", raw, text], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", path, "trim", "0", str(seconds)], check=True)
    os.remove(raw)


def prepare(out):
    import canary

    os.makedirs(out, exist_ok=True)
    m, config = build()
    state = {k: v.detach() for k, v in m.state_dict().items()}
    vocab = Pieces(config.decoder_config.vocab_size)
    for kind in ("q8_0", "f32"):
        canary.convert(state, config.to_dict(), os.path.join(out, f"canary_{kind}.gguf"), [(None, vocab)], kind,
                       languages=["en", "de"], variant="canary-1b-random")
    for seconds in (10, 30):
        speech(os.path.join(out, f"speech_{seconds}s.wav"), seconds)
    print("parameters", sum(p.numel() for p in m.parameters()))


def prompt(vocab):
    return [vocab.piece_to_id(p) for p in ("\u2581", "<|startofcontext|>", "<|startoftranscript|>",
                                            "<|emo:undefined|>", "<|en|>", "<|en|>", "<|pnc|>", "<|noitn|>",
                                            "<|notimestamp|>", "<|nodiarize|>")]


def reference(wav, threads, tokens):
    import soundfile
    from transformers import ParakeetFeatureExtractor

    torch.set_num_threads(threads)
    m, config = build()
    ids = torch.tensor([prompt(Pieces(config.decoder_config.vocab_size))])
    audio, rate = soundfile.read(wav, dtype="float32")
    extractor = ParakeetFeatureExtractor(feature_size=config.encoder_config.num_mel_bins)

    def features():
        return extractor(audio, sampling_rate=rate, return_tensors="pt")

    def generate(n, inputs):
        return m.generate(input_features=inputs.input_features, attention_mask=inputs.attention_mask,
                          decoder_input_ids=ids, max_new_tokens=n, min_new_tokens=n, do_sample=False, num_beams=1)

    with torch.inference_mode():
        generate(2, features())  # warm-up
        start = time.perf_counter()
        inputs = features()
        mel_s = time.perf_counter() - start
        start = time.perf_counter()
        encoded = m.model.encoder(inputs.input_features, attention_mask=inputs.attention_mask)
        encode_s = time.perf_counter() - start
        # The prefill: the prompt through the decoder, which also projects the cross-attention keys.
        start = time.perf_counter()
        m(encoder_outputs=encoded, attention_mask=inputs.attention_mask, decoder_input_ids=ids, use_cache=True)
        prefill_s = time.perf_counter() - start
        start = time.perf_counter()
        generate(tokens, features())
        wall = time.perf_counter() - start
    # min_new_tokens = max_new_tokens: exactly `tokens` new ones.
    generated = tokens
    decode_s = wall - mel_s - encode_s
    audio_s = len(audio) / rate
    print(json.dumps({"threads": threads, "audio_s": round(audio_s, 2), "rtf": round(wall / audio_s, 4),
                      "mel_ms": round(mel_s * 1e3, 1), "encode_ms": round(encode_s * 1e3, 1),
                      "prefill_ms": round(prefill_s * 1e3, 1), "decode_ms": round(decode_s * 1e3, 1),
                      "generated": int(generated),
                      "per_token_ms": round((decode_s - prefill_s) / max(1, generated - 1) * 1e3, 2),
                      "peak_rss_mib": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)}))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "prepare":
        prepare(sys.argv[2])
    elif len(sys.argv) == 6 and sys.argv[1] == "reference":
        reference(sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
