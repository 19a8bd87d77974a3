"""Cohere ASR at the class's default widths beside transformers' generate on the CPU.

    tools/reference/.venv/bin/python bench/cohere_vs_transformers.py prepare DIR
    tools/reference/.venv/bin/python bench/cohere_vs_transformers.py reference DIR AUDIO.wav THREADS TOKENS
    bench/cohere_bench DIR/cohere_f32.gguf AUDIO.wav THREADS TOKENS      (ours; MURMEX_NO_REPETITION_GUARD=1)

The class's default configuration has about 2B parameters (encoder 1280 wide, 48 blocks; decoder 1024 wide,
8 layers). `prepare` keeps every width and the decoder but only 12 of the 48 encoder blocks (so a run fits
the machines we have; the encoder time scales with the block count), draws random weights from seed 0,
converts them with tools/convert/cohere.py to F32 and Q8_0 model files, and writes 10 s and 30 s of
espeak-ng speech. The vocabulary is made up: the decoder's pieces with the prompt's special tokens.
`reference` rebuilds the same weights from the seed, computes transformers' own features and times the
encoder, the prefill (the prompt through the decoder, which also projects the cross-attention keys) and a
generate of exactly TOKENS new tokens from our prompt; it prints one JSON line like cohere_bench's. Run every
configuration in its own process so the peak resident memory belongs to it.
"""

import json
import os
import resource
import subprocess
import sys
import time

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))

ENCODER_BLOCKS = 12
PROMPT = ["\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>",
          "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
SPECIAL = ["<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>"] + PROMPT[1:] + ["<|de|>", "\u2581"]
SENTENCE = ("The quick brown fox jumps over the lazy dog while the bird listens and writes down "
            "every word it hears. ")


def pieces(n):
    return SPECIAL + [f"\u2581w{i}" if i % 3 == 0 else f"w{i}" for i in range(n - len(SPECIAL))]


def build():
    from transformers import CohereAsrConfig, CohereAsrForConditionalGeneration

    torch.manual_seed(0)
    defaults = CohereAsrConfig()
    encoder = defaults.encoder_config.to_dict()
    encoder["num_hidden_layers"] = ENCODER_BLOCKS
    config = CohereAsrConfig(encoder_config=encoder, tie_word_embeddings=True, pad_token_id=2, eos_token_id=3,
                             bos_token_id=5, decoder_start_token_id=5)
    m = CohereAsrForConditionalGeneration(config).eval()
    m.tie_weights()
    return m, config


def speech(path, seconds):
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-w", raw, SENTENCE * 8], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", path, "trim", "0", str(seconds)], check=True)
    os.remove(raw)


def prepare(out):
    import cohere

    os.makedirs(out, exist_ok=True)
    m, config = build()
    state = {k: v.detach() for k, v in m.state_dict().items()}
    vocab = pieces(config.vocab_size)
    for kind in ("q8_0", "f32"):
        cohere.convert(state, config.to_dict(), os.path.join(out, f"cohere_{kind}.gguf"), kind, pieces=vocab,
                       variant="cohere-asr-random")
    for seconds in (10, 30):
        speech(os.path.join(out, f"speech_{seconds}s.wav"), seconds)
    print("parameters", sum(p.numel() for p in m.parameters()), "encoder blocks", ENCODER_BLOCKS)


def reference(wav, threads, tokens):
    import soundfile
    from transformers import ParakeetFeatureExtractor

    torch.set_num_threads(threads)
    m, config = build()
    vocab = pieces(config.vocab_size)
    ids = torch.tensor([[vocab.index(p) for p in PROMPT]])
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
        start = time.perf_counter()
        m(encoder_outputs=encoded, attention_mask=inputs.attention_mask, decoder_input_ids=ids, use_cache=True)
        prefill_s = time.perf_counter() - start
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
