"""Qwen3-ASR at the 1.7B geometry beside transformers on the CPU.

    tools/reference/.venv/bin/python bench/qwen3_asr_vs_transformers.py prepare DIR [LAYERS]
    tools/reference/.venv/bin/python bench/qwen3_asr_vs_transformers.py reference DIR AUDIO.wav THREADS TOKENS
    MURMEX_NO_REPETITION_GUARD=1 build/release/bench/qwen3_asr_bench DIR/qwen3_asr_f32.gguf AUDIO.wav THREADS
    tools/reference/.venv/bin/python bench/qwen3_asr_vs_transformers.py compare DIR BENCH_BINARY

The real model's geometry (encoder 24 blocks 1024 wide with 16 heads; decoder 28 layers 2048 wide, 16/8
heads of 128, SwiGLU 6144; vocabulary 151936) with random weights from seed 0, about 8 GB in F32. `prepare`
saves the transformers model (save_pretrained) and converts the same weights with tools/convert/qwen3_asr.py,
and writes 10 s and 60 s of espeak-ng speech. The vocabulary is made up: the chat and audio pieces and
fillers. `reference` loads the saved model, computes transformers' own features, builds our prompt and times
the prefill (encoder, projector and the prompt through the decoder) and a greedy generate of exactly TOKENS
new tokens; it prints one JSON line like qwen3_asr_bench's. `compare` runs, for each file and 2 and 8
threads, our side first (its generated count becomes TOKENS) and then the reference, each in its own
process so the peak resident memory belongs to it, and prints the ratios. LAYERS (default all) keeps that
many encoder blocks and decoder layers, for a quick check that both sides run; figures come from the full
model.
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

SPECIAL = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
           "<asr_text>", "\u010a", "system", "user", "assistant"]
VOCAB = 151936
SENTENCE = ("The quick brown fox jumps over the lazy dog while the bird listens and writes down "
            "every word it hears. ")


def pieces():
    return SPECIAL + [f"w{i}" for i in range(VOCAB - len(SPECIAL))]


def config(layers=None):
    from transformers import Qwen3ASRConfig

    ids = {p: i for i, p in enumerate(SPECIAL)}
    audio = dict(num_mel_bins=128, encoder_layers=layers or 24, encoder_attention_heads=16, encoder_ffn_dim=4096, d_model=1024,
                 n_window=50, output_dim=2048, n_window_infer=800, downsample_hidden_size=480,
                 max_position_embeddings=13)
    text = dict(model_type="qwen3", hidden_size=2048, intermediate_size=6144, num_hidden_layers=layers or 28,
                num_attention_heads=16, num_key_value_heads=8, head_dim=128, vocab_size=VOCAB,
                max_position_embeddings=65536, tie_word_embeddings=True, rope_parameters={
                    "rope_type": "default", "rope_theta": 1000000.0, "mrope_section": [24, 20, 20]})
    return Qwen3ASRConfig(audio_config=audio, text_config=text, audio_token_id=ids["<|audio_pad|>"],
                          eos_token_id=ids["<|im_end|>"], pad_token_id=ids["<|endoftext|>"])


def speech(path, seconds):
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-w", raw, SENTENCE * 12], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", path, "trim", "0", str(seconds)], check=True)
    os.remove(raw)


def prepare(out, layers=None):
    import qwen3_asr
    from transformers import Qwen3ASRForConditionalGeneration

    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    m = Qwen3ASRForConditionalGeneration(config(layers)).eval()
    m.tie_weights()
    m.save_pretrained(os.path.join(out, "hf"))
    state = {k: v.detach() for k, v in m.state_dict().items()}
    qwen3_asr.convert(state, m.config.to_dict(), os.path.join(out, "qwen3_asr_f32.gguf"), "f32", pieces=pieces(),
                      merges=[], types=[3] * 7 + [1] * (VOCAB - 7), variant="qwen3-asr-1.7b-random")
    for seconds in (10, 60):
        speech(os.path.join(out, f"speech_{seconds}s.wav"), seconds)
    print("parameters", sum(p.numel() for p in m.parameters()))


def prompt_ids(n_audio):
    ids = {p: i for i, p in enumerate(SPECIAL)}
    nl = ids["\u010a"]
    return ([ids["<|im_start|>"], ids["system"], nl, ids["<|im_end|>"], nl, ids["<|im_start|>"], ids["user"], nl,
             ids["<|audio_start|>"]] + [ids["<|audio_pad|>"]] * n_audio +
            [ids["<|audio_end|>"], ids["<|im_end|>"], nl, ids["<|im_start|>"], ids["assistant"], nl])


def reference(out, wav, threads, tokens):
    import soundfile
    from transformers import Qwen3ASRFeatureExtractor, Qwen3ASRForConditionalGeneration

    torch.set_num_threads(threads)
    m = Qwen3ASRForConditionalGeneration.from_pretrained(os.path.join(out, "hf"), dtype=torch.float32).eval()
    audio, rate = soundfile.read(wav, dtype="float32")
    extractor = Qwen3ASRFeatureExtractor(feature_size=128)

    def features(x):
        f = extractor(x, sampling_rate=rate, return_tensors="pt", padding="longest", return_attention_mask=True)
        f["input_features_mask"] = f.pop("attention_mask")
        return f

    def inputs(x):
        f = features(x)
        frames = int(f["input_features_mask"].sum())
        full, rest = divmod(frames, 100)
        n_audio = full * 13 + ((((rest - 1) // 2 + 1 - 1) // 2 + 1 - 1) // 2 + 1 if rest else 0)
        return f, torch.tensor([prompt_ids(n_audio)])

    def generate(n, f, ids):
        return m.generate(input_ids=ids, input_features=f["input_features"],
                          input_features_mask=f["input_features_mask"], max_new_tokens=n, min_new_tokens=n,
                          do_sample=False, num_beams=1)

    with torch.inference_mode():
        f, ids = inputs(audio[:16000])
        generate(2, f, ids)  # warm-up
        start = time.perf_counter()
        f, ids = inputs(audio)
        mel_s = time.perf_counter() - start
        start = time.perf_counter()
        m(input_ids=ids, input_features=f["input_features"], input_features_mask=f["input_features_mask"],
          use_cache=True, logits_to_keep=1)
        prefill_s = time.perf_counter() - start
        start = time.perf_counter()
        f, ids = inputs(audio)
        generate(tokens, f, ids)
        wall = time.perf_counter() - start
    audio_s = len(audio) / rate
    print(json.dumps({"side": "transformers", "threads": threads, "audio_s": round(audio_s, 2),
                      "rtf": round(wall / audio_s, 4), "mel_ms": round(mel_s * 1e3, 1),
                      "prefill_ms": round(prefill_s * 1e3, 1), "generated": int(tokens),
                      "per_token_ms": round((wall - mel_s - prefill_s) / max(1, tokens - 1) * 1e3, 2),
                      "peak_rss_mib": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)}))


def last_json(text):
    return json.loads([line for line in text.splitlines() if line.startswith("{")][-1])


def compare(out, bench):
    env = dict(os.environ, MURMEX_NO_REPETITION_GUARD="1")
    rows = []
    for seconds in (10, 60):
        wav = os.path.join(out, f"speech_{seconds}s.wav")
        for threads in (2, 8):
            ours = last_json(subprocess.run([bench, os.path.join(out, "qwen3_asr_f32.gguf"), wav, str(threads)],
                                            env=env, check=True, capture_output=True, text=True).stdout)
            theirs = last_json(subprocess.run([sys.executable, os.path.abspath(__file__), "reference", out, wav,
                                               str(threads), str(ours["generated"])],
                                              check=True, capture_output=True, text=True).stdout)
            rows.append((seconds, threads, ours, theirs))
            print(json.dumps(ours))
            print(json.dumps(theirs))
    print("audio threads tokens | rtf ours/theirs | prefill ms ours/theirs | ms/token ours/theirs | peak MiB ours/theirs")
    for seconds, threads, a, b in rows:
        print(f"{seconds:4d}s {threads:3d} {a['generated']:6d} | {a['rtf']:.3f}/{b['rtf']:.3f} "
              f"(x{b['rtf'] / a['rtf']:.2f}) | {a['prefill_ms']:.0f}/{b['prefill_ms']:.0f} "
              f"(x{b['prefill_ms'] / a['prefill_ms']:.2f}) | {a['per_token_ms']:.1f}/{b['per_token_ms']:.1f} "
              f"(x{b['per_token_ms'] / a['per_token_ms']:.2f}) | {a['peak_rss_mib']:.0f}/{b['peak_rss_mib']:.0f}")


def main():
    if len(sys.argv) in (3, 4) and sys.argv[1] == "prepare":
        prepare(sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else None)
    elif len(sys.argv) == 6 and sys.argv[1] == "reference":
        reference(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
