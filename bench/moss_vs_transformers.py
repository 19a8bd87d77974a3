"""MOSS Transcribe-Diarize at the reference's default widths beside transformers' generate on the CPU.

    tools/reference/.venv/bin/python bench/moss_vs_transformers.py prepare DIR
    MURMEX_NO_REPETITION_GUARD=1 build/release/bench/moss_bench DIR/moss_f32.gguf AUDIO.wav THREADS
    tools/reference/.venv/bin/python bench/moss_vs_transformers.py reference DIR AUDIO.wav THREADS TOKENS
    tools/reference/.venv/bin/python bench/moss_vs_transformers.py compare DIR build/release/bench/moss_bench

`prepare` builds MossTranscribeDiarizeForConditionalGeneration with the configuration's defaults (encoder
24 blocks 1024 wide, ffn 4096, 80 mels, 30 s chunks; merge 4; Qwen3 decoder 28 layers 1024 wide, 16/8
heads, intermediate 3072; vocabulary 151936, tied head: about 0.9B parameters, 3.6 GB in F32) with random
weights from seed 0, converts them with tools/convert/moss.py to an F32 model file, and writes 10 s, 60 s
and 180 s of espeak-ng speech. The vocabulary is made up: the chat and audio pieces, the byte-level
alphabet (its digits spell the time markers) and fillers.
`reference` rebuilds the same weights from the seed, computes the feature extractor's log-mel chunks,
builds our prompt (the processor's audio span between the file's prefix and suffix) and times the
features, get_audio_features, the prefill and a generate of exactly TOKENS new tokens (give it the
"generated" count moss_bench printed); it prints one JSON line like moss_bench's.
`compare` runs both sides at 2 and 8 threads on every length, ours first so that its token count is the
one both decode, each in its own process, and prints the ratios.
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
sys.path.insert(0, os.path.join(ROOT, "tools", "reference"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"]
LENGTHS = (10, 60, 180)
THREADS = (2, 8)


def tokenizer(n):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers

    pieces = SPECIALS + sorted(pre_tokenizers.ByteLevel.alphabet()) + ["la"]
    pieces += [f"w{i}" for i in range(n - len(pieces))]
    tok = Tokenizer(models.BPE(vocab={p: i for i, p in enumerate(pieces)}, merges=[("l", "a")]))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.add_special_tokens(SPECIALS)
    return tok


def build():
    from transformers import MossTranscribeDiarizeConfig, MossTranscribeDiarizeForConditionalGeneration

    torch.manual_seed(0)
    # A text_config dict replaces the class's decoder defaults instead of updating them, so start from them.
    defaults = MossTranscribeDiarizeConfig.sub_configs_defaults["text_config"]
    text = dict(defaults.init_kwargs, model_type=defaults.model_type, eos_token_id=SPECIALS.index("<|im_end|>"))
    config = MossTranscribeDiarizeConfig(text_config=text, audio_token_id=SPECIALS.index("<|audio_pad|>"))
    with torch.device("cpu"):
        m = MossTranscribeDiarizeForConditionalGeneration(config).eval()
    return m, config


def extractor():
    from transformers.models.moss_transcribe_diarize.feature_extraction_moss_transcribe_diarize import (
        MossTranscribeDiarizeFeatureExtractor)

    return MossTranscribeDiarizeFeatureExtractor()


def prepare(out):
    import moss
    from torch_side import write_speech

    os.makedirs(out, exist_ok=True)
    m, config = build()
    state = {k: v.detach() for k, v in m.state_dict().items()}
    fe = extractor()
    moss.convert(state, config.to_dict(), os.path.join(out, "moss_f32.gguf"), "f32",
                 tokenizer=tokenizer(config.text_config.vocab_size),
                 frontend=dict(sampling_rate=16000, hop_length=160, n_fft=400, chunk_length=30,
                               n_samples=config.audio_chunk_size, nb_max_frames=fe.nb_max_frames),
                 filterbank=fe.mel_filters, variant="moss-random")
    for seconds in LENGTHS:
        write_speech(out, seconds)
    print("parameters", sum(p.numel() for p in m.parameters()))


def prompt_ids(tok, n_tokens):
    import moss
    from moss_reference import processor

    prefix, head, tail, _ = moss.prompt_lists(tok)
    suffix = head + tok.encode(moss.INSTRUCTION, add_special_tokens=False).ids + tail
    span = processor(tok, moss.MARKER_EVERY).replace_audio_token({"num_audio_tokens": [n_tokens]}, 0)
    return prefix + tok.encode(span, add_special_tokens=False).ids + suffix


def reference(wav, threads, tokens):
    import soundfile

    torch.set_num_threads(threads)
    m, config = build()
    audio, rate = soundfile.read(wav, dtype="float32")
    fe = extractor()
    tok = tokenizer(config.text_config.vocab_size)

    def features():
        out = fe([audio], sampling_rate=rate, return_tensors="pt")
        return out["input_features"], out["input_features_mask"], out["padding_mask"]

    mel, mask, padding = features()
    conv = (mask.sum(-1) - 1) // 2 + 1
    n_audio = int(((conv + 3) // 4).sum())
    prompt = torch.tensor([prompt_ids(tok, n_audio)])

    def generate(n, inputs):
        return m.generate(input_ids=prompt, input_features=inputs[0], input_features_mask=inputs[1],
                          padding_mask=inputs[2], max_new_tokens=n, min_new_tokens=n, do_sample=False, num_beams=1)

    with torch.inference_mode():
        m.model.get_audio_features(mel[:1], mask[:1], padding_mask=padding)  # warm-up
        start = time.perf_counter()
        inputs = features()
        mel_s = time.perf_counter() - start
        start = time.perf_counter()
        m.model.get_audio_features(inputs[0], inputs[1], padding_mask=inputs[2])
        encode_s = time.perf_counter() - start
        start = time.perf_counter()
        m(input_ids=prompt, input_features=inputs[0], input_features_mask=inputs[1], padding_mask=inputs[2],
          use_cache=True, logits_to_keep=1)
        prefill_s = time.perf_counter() - start - encode_s
        start = time.perf_counter()
        generate(tokens, features())
        wall = time.perf_counter() - start
    decode_s = wall - mel_s - encode_s
    audio_s = len(audio) / rate
    print(json.dumps({"threads": threads, "audio_s": round(audio_s, 2), "rtf": round(wall / audio_s, 4),
                      "mel_ms": round(mel_s * 1e3, 1), "encode_ms": round(encode_s * 1e3, 1),
                      "prefill_ms": round(prefill_s * 1e3, 1), "decode_ms": round(decode_s * 1e3, 1),
                      "prompt": prompt.shape[1], "generated": int(tokens),
                      "per_token_ms": round((decode_s - prefill_s) / max(1, tokens - 1) * 1e3, 2),
                      "peak_rss_mib": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)}))


def ratio(theirs, ours):
    return theirs / ours if ours > 0 else float("nan")


def compare(folder, bench):
    from torch_side import run_json

    env = dict(os.environ, MURMEX_NO_REPETITION_GUARD="1")
    print("| audio | threads | side | RTF | prefill ms | ms/token | peak MiB | tokens | prompt |")
    print("|---|---|---|---|---|---|---|---|---|")
    ratios = []
    for seconds in LENGTHS:
        wav = os.path.join(folder, f"speech-{seconds}s.wav")
        for threads in THREADS:
            out = subprocess.run([bench, os.path.join(folder, "moss_f32.gguf"), wav, str(threads)], check=True,
                                 capture_output=True, text=True, env=env).stdout
            ours = json.loads(out.strip().splitlines()[-1])
            theirs = run_json([sys.executable, os.path.abspath(__file__), "reference", folder, wav, str(threads),
                               str(max(1, ours["generated"]))])
            for side, r in (("murmex", ours), ("transformers", theirs)):
                print(f"| {seconds} s | {threads} | {side} | {r['rtf']:.3f} | {r['prefill_ms']:.0f} | "
                      f"{r['per_token_ms']:.1f} | {r['peak_rss_mib']:.0f} | {r['generated']} | {r['prompt']} |",
                      flush=True)
            ratios.append((seconds, threads) + tuple(ratio(theirs[k], ours[k])
                                                     for k in ("rtf", "prefill_ms", "per_token_ms", "peak_rss_mib")))
    print()
    print("| audio | threads | RTF ratio | prefill ratio | per-token ratio | memory ratio |")
    print("|---|---|---|---|---|---|")
    for seconds, threads, rtf, prefill, token, memory in ratios:
        print(f"| {seconds} s | {threads} | {rtf:.2f} | {prefill:.2f} | {token:.2f} | {memory:.2f} |")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "prepare":
        prepare(sys.argv[2])
    elif len(sys.argv) == 6 and sys.argv[1] == "reference":
        reference(sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
