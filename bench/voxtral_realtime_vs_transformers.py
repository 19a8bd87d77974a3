"""Voxtral realtime at the released widths beside transformers' generate on the CPU.

    tools/reference/.venv/bin/python bench/voxtral_realtime_vs_transformers.py prepare DIR
    tools/reference/.venv/bin/python bench/voxtral_realtime_vs_transformers.py reference DIR AUDIO.wav THREADS
    build/release/bench/voxtral_realtime_bench DIR/voxtral_realtime_f32.gguf AUDIO.wav THREADS K|stream

The released model (encoder 32 layers 1280 wide, 32 heads of 64; decoder 3072 wide, 32/8 heads of 128,
intermediate 9216, vocabulary 131072; about 4.4B parameters, 18 GB in F32) does not fit a 24 GB machine
twice, so `prepare` keeps 16 of the 32 encoder layers and 8 of the 26 decoder layers (about 7 GB), draws
random weights from seed 0, converts them with tools/convert/voxtral_realtime.py to an F32 model file and
writes 10 s and 60 s of speech (the espeak-ng sentence of the tests, repeated with pauses). SMALL=1 keeps
one layer of each, to check the scripts quickly. The vocabulary is
made up: control pieces, the byte-level alphabet and fillers.
`reference` rebuilds the same weights from the seed, pads the audio as the library pads it for its offline
run (32 tokens of silence in front, 41 behind), computes the extractor's features, and times the prompt
pass (BOS and 62 pads at 30 delay tokens) and `generate`, which decodes one token per audio token; it prints
one JSON line like voxtral_realtime_bench's. Run every configuration in its own process so the peak
resident memory belongs to it, and wrap each in `flock /tmp/sonvera-heavy.lock` on a shared machine.
"""

import json
import math
import os
import resource
import sys
import time
import wave

import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))

# SMALL=1 keeps one layer of each to check the script quickly.
ENCODER_LAYERS = 1 if os.environ.get("SMALL") == "1" else 16
DECODER_LAYERS = 1 if os.environ.get("SMALL") == "1" else 8
DELAY = 30
LEFT_PAD = 32
E = 1280
PAD_ID = 32
SPECIALS = ["<unk>", "<s>", "</s>"] + [f"[CONTROL_{i}]" for i in range(3, PAD_ID)] + ["[STREAMING_PAD]"] + \
    [f"[CONTROL_{i}]" for i in range(PAD_ID + 1, 1000)]
SPEECH = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")


def build():
    from transformers import VoxtralRealtimeConfig, VoxtralRealtimeForConditionalGeneration

    torch.manual_seed(0)
    config = VoxtralRealtimeConfig(audio_config=dict(num_hidden_layers=ENCODER_LAYERS),
                                   text_config=dict(num_hidden_layers=DECODER_LAYERS, bos_token_id=1,
                                                    eos_token_id=2, pad_token_id=PAD_ID))
    with torch.device("cpu"):
        m = VoxtralRealtimeForConditionalGeneration(config).eval()
    return m, config


def tokenizer(n):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers

    pieces = SPECIALS + sorted(pre_tokenizers.ByteLevel.alphabet())
    pieces += [f"w{i}" for i in range(n - len(pieces))]
    tok = Tokenizer(models.BPE(vocab={p: i for i, p in enumerate(pieces)}, merges=[]))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.add_special_tokens(SPECIALS)
    return tok


def read_wav(path):
    with wave.open(path) as f:
        pcm = np.frombuffer(f.readframes(f.getnframes()), dtype=np.int16)
    return pcm.astype(np.float32) / 32768.0


def write_speech(path, seconds):
    fox = read_wav(SPEECH)
    unit = np.concatenate([fox, np.zeros(8000, np.float32)])
    audio = np.tile(unit, math.ceil(seconds * 16000 / len(unit)))[:seconds * 16000]
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(16000)
        f.writeframes((np.clip(audio, -1, 1) * 32767).astype(np.int16).tobytes())


def prepare(out):
    import voxtral_realtime
    from transformers import VoxtralRealtimeFeatureExtractor

    os.makedirs(out, exist_ok=True)
    m, config = build()
    state = {k: v.detach() for k, v in m.state_dict().items()}
    fe = VoxtralRealtimeFeatureExtractor()
    voxtral_realtime.convert(state, config.to_dict(), os.path.join(out, "voxtral_realtime_f32.gguf"), "f32",
                             tokenizer=tokenizer(config.text_config.vocab_size), filterbank=fe.mel_filters,
                             variant="voxtral-realtime-random")
    for seconds in (10, 60):
        write_speech(os.path.join(out, f"speech_{seconds}s.wav"), seconds)
    print("parameters", sum(p.numel() for p in m.parameters()), "encoder layers", ENCODER_LAYERS,
          "decoder layers", DECODER_LAYERS)


def reference(wav, threads):
    from transformers import VoxtralRealtimeFeatureExtractor

    torch.set_num_threads(threads)
    m, config = build()
    audio = read_wav(wav)
    fe = VoxtralRealtimeFeatureExtractor()
    n_tok = math.ceil(len(audio) / E)
    prompt_ids = [1] + [PAD_ID] * (LEFT_PAD + DELAY)
    prompt = torch.tensor([prompt_ids])
    p = len(prompt_ids)

    def features():
        padded = np.zeros(E * (n_tok + LEFT_PAD + DELAY + 11), np.float32)
        padded[LEFT_PAD * E:LEFT_PAD * E + len(audio)] = audio
        return fe(padded, sampling_rate=16000, return_tensors="pt").input_features

    with torch.inference_mode():
        start = time.perf_counter()
        inputs = features()
        mel_s = time.perf_counter() - start
        start = time.perf_counter()
        m(input_ids=prompt, input_features=inputs[:, :, :p * 8], num_delay_tokens=DELAY, use_cache=True,
          logits_to_keep=1)
        prefill_s = time.perf_counter() - start
        start = time.perf_counter()
        out = m.generate(input_ids=prompt, attention_mask=torch.ones_like(prompt), input_features=inputs,
                         num_delay_tokens=DELAY, do_sample=False, num_beams=1, pad_token_id=PAD_ID)
        generate_s = time.perf_counter() - start
    tokens = out.shape[1] - p
    audio_s = len(audio) / 16000
    print(json.dumps({"side": "transformers", "threads": threads, "audio_s": round(audio_s, 2),
                      "rtf": round((mel_s + generate_s) / audio_s, 4), "mel_ms": round(mel_s * 1e3, 1),
                      "prefill_ms": round(prefill_s * 1e3, 1), "generate_ms": round(generate_s * 1e3, 1),
                      "generated": int(tokens),
                      "per_token_ms": round((generate_s - prefill_s) / max(1, tokens - 1) * 1e3, 2),
                      "peak_rss_mib": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)}))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "prepare":
        prepare(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "reference":
        reference(sys.argv[3], int(sys.argv[4]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
