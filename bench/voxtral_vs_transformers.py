"""Voxtral at the released widths beside transformers' generate on the CPU.

    tools/reference/.venv/bin/python bench/voxtral_vs_transformers.py prepare DIR
    tools/reference/.venv/bin/python bench/voxtral_vs_transformers.py reference DIR AUDIO.wav THREADS TOKENS
    MURMEX_NO_REPETITION_GUARD=1 build/release/bench/voxtral_bench DIR/voxtral_f32.gguf AUDIO.wav THREADS

The released model (encoder 32 blocks 1280 wide, ffn 5120; decoder 3072 wide, intermediate 8192, 32/8
heads of 128, vocabulary 131072, its own head; about 4.7B parameters, 19 GB in F32) does not fit a 24 GB
machine twice over, so `prepare` keeps the whole encoder and the projector but only 8 of the 30 decoder
layers (about 9 GB; the decoder's time scales with its layer count), draws random weights from seed 0,
converts them with tools/convert/voxtral.py to an F32 model file, and writes 10 s and 60 s of espeak-ng
speech. The vocabulary is made up: the byte-level alphabet, the control pieces and fillers.
`reference` rebuilds the same weights from the seed, computes the Whisper extractor's features of the
audio padded to whole 30 s windows, and times the encoder with the projector, the prefill (our
transcription prompt through the decoder) and a generate of exactly TOKENS new tokens (give it the
"generated" count voxtral_bench printed); it prints one JSON line like voxtral_bench's. Run every
configuration in its own process so the peak resident memory belongs to it.
"""

import json
import math
import os
import resource
import subprocess
import sys
import time

import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))

DECODER_LAYERS = 8
SPECIALS = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"]
SENTENCE = ("The quick brown fox jumps over the lazy dog while the bird listens and writes down "
            "every word it hears. ")
WINDOW = 480000


def build():
    from transformers import VoxtralConfig, VoxtralForConditionalGeneration

    torch.manual_seed(0)
    config = VoxtralConfig(text_config=dict(num_hidden_layers=DECODER_LAYERS, bos_token_id=1, eos_token_id=2,
                                            tie_word_embeddings=False),
                           audio_token_id=SPECIALS.index("[AUDIO]"))
    with torch.device("cpu"):
        m = VoxtralForConditionalGeneration(config).eval()
    return m, config


def tokenizer(n):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers

    alphabet = pre_tokenizers.ByteLevel.alphabet()
    pieces = SPECIALS + sorted(alphabet) + ["la"]
    pieces += [f"w{i}" for i in range(n - len(pieces))]
    tok = Tokenizer(models.BPE(vocab={p: i for i, p in enumerate(pieces)}, merges=[("l", "a")]))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.add_special_tokens(SPECIALS)
    return tok


def speech(path, seconds):
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-w", raw, SENTENCE * 12], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", path, "trim", "0", str(seconds)], check=True)
    os.remove(raw)


def prepare(out):
    import voxtral
    from transformers import WhisperFeatureExtractor

    os.makedirs(out, exist_ok=True)
    m, config = build()
    state = {k: v.detach() for k, v in m.state_dict().items()}
    fe = WhisperFeatureExtractor(feature_size=128)
    voxtral.convert(state, config.to_dict(), os.path.join(out, "voxtral_f32.gguf"), "f32",
                    tokenizer=tokenizer(config.text_config.vocab_size),
                    frontend=dict(sampling_rate=16000, hop_length=160, n_fft=400, chunk_length=30,
                                  n_samples=fe.n_samples, nb_max_frames=fe.nb_max_frames),
                    filterbank=fe.mel_filters, variant="voxtral-random")
    for seconds in (10, 60):
        speech(os.path.join(out, f"speech_{seconds}s.wav"), seconds)
    print("parameters", sum(p.numel() for p in m.parameters()), "decoder layers", DECODER_LAYERS)


def reference(wav, threads, tokens):
    import soundfile
    from transformers import WhisperFeatureExtractor

    torch.set_num_threads(threads)
    m, config = build()
    audio, rate = soundfile.read(wav, dtype="float32")
    fe = WhisperFeatureExtractor(feature_size=128)
    windows = max(1, math.ceil(len(audio) / WINDOW))
    n_audio = windows * 375
    ids = [1, 3, 5] + [config.audio_token_id] * n_audio + [4, 6]
    prompt = torch.tensor([ids])

    def features():
        padded = np.zeros(windows * WINDOW, np.float32)
        padded[:len(audio)] = audio
        chunks = [padded[j * WINDOW:(j + 1) * WINDOW] for j in range(windows)]
        return fe(chunks, sampling_rate=rate, return_tensors="pt").input_features

    def generate(n, inputs):
        return m.generate(input_ids=prompt, input_features=inputs, max_new_tokens=n, min_new_tokens=n,
                          do_sample=False, num_beams=1)

    with torch.inference_mode():
        generate(2, features())  # warm-up
        start = time.perf_counter()
        inputs = features()
        mel_s = time.perf_counter() - start
        start = time.perf_counter()
        m.model.get_audio_features(inputs)
        encode_s = time.perf_counter() - start
        start = time.perf_counter()
        m(input_ids=prompt, input_features=inputs, use_cache=True, logits_to_keep=1)
        prefill_s = time.perf_counter() - start - encode_s
        start = time.perf_counter()
        generate(tokens, features())
        wall = time.perf_counter() - start
    decode_s = wall - mel_s - encode_s
    audio_s = len(audio) / rate
    print(json.dumps({"threads": threads, "audio_s": round(audio_s, 2), "rtf": round(wall / audio_s, 4),
                      "mel_ms": round(mel_s * 1e3, 1), "encode_ms": round(encode_s * 1e3, 1),
                      "prefill_ms": round(prefill_s * 1e3, 1), "decode_ms": round(decode_s * 1e3, 1),
                      "generated": int(tokens),
                      "per_token_ms": round((decode_s - prefill_s) / max(1, tokens - 1) * 1e3, 2),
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
