"""FunASR-Nano at the Fun-ASR-Nano-2512 geometry beside transformers on the CPU.

    tools/reference/.venv/bin/python bench/funasr_nano_vs_transformers.py prepare DIR [LAYERS]
    tools/reference/.venv/bin/python bench/funasr_nano_vs_transformers.py reference DIR AUDIO.wav THREADS TOKENS
    MURMEX_NO_REPETITION_GUARD=1 build/release/bench/funasr_nano_bench DIR/funasr_nano_f32.gguf AUDIO.wav THREADS
    tools/reference/.venv/bin/python bench/funasr_nano_vs_transformers.py compare DIR BENCH_BINARY [THREADS ...]

The geometry is transformers' FunAsrNanoConfig defaults (encoder 50 + 20 layers 512 wide, 4 heads, 2048 wide
feed-forward, memory kernel 11, 80 mels x 7; adaptor 2 blocks 1024 wide, 8 heads, intermediate 256, projector
2048; Qwen3 decoder 28 layers 1024 wide, 16/8 heads of 128, SwiGLU 3072; vocabulary 151936, the head tied)
with random weights from seed 0, about 3.2 GB in F32. `prepare` saves the transformers model
(save_pretrained), converts the same weights with tools/convert/funasr_nano.py to F32, F16 and Q8_0 files,
and writes 10 s and 30 s of espeak-ng speech. The vocabulary is made up: the 256 byte pieces, the chat
pieces and fillers, so our prompt is one token per byte of its text; the reference is given the same ids.
`reference` loads the saved model, computes its own features, runs the encoder and adaptor, splices the
first ceil(T/8) adaptor columns over the prompt's placeholders as our run does, and times the prefill (encoder,
adaptor and the prompt pass) and a greedy generate of exactly TOKENS new tokens from the embeddings; it prints
one JSON line like funasr_nano_bench's. `compare` runs, for each file and thread count (2 and 8 unless given),
our F32, F16 and Q8_0 files first (the F32 run's token count becomes TOKENS) and then the reference, each in
its own process so the peak resident memory belongs to it, and prints the ratios against each of ours.
LAYERS (default 28, all) keeps that many decoder layers and the encoder's two stacks in the same proportion
(rounded up), the adaptor whole: for a quick check that both sides run, or a model that fits beside others.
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

VOCAB = 151936
CHAT = ["<|im_start|>", "<|im_end|>", "system", "user", "assistant", "<|object_ref_start|>"]
HEADER = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n语音转写，不进行文本规整："
FOOTER = "<|im_end|>\n<|im_start|>assistant\n"
SENTENCE = ("The quick brown fox jumps over the lazy dog while the bird listens and writes down "
            "every word it hears. ")


def byte_pieces():
    """GPT-2's byte alphabet: the printable bytes as themselves, the rest moved above 255."""
    keep = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    out, extra = {}, 0
    for b in range(256):
        if b in keep:
            out[b] = chr(b)
        else:
            out[b] = chr(256 + extra)
            extra += 1
    return [out[b] for b in range(256)]


def pieces():
    p = byte_pieces() + CHAT
    return p + [f"w{i}" for i in range(VOCAB - len(p))]


def prompt_ids(n_audio):
    """Our prompt with this vocabulary: specials as their ids, every other byte as its piece."""
    ids = {p: i for i, p in enumerate(byte_pieces() + CHAT)}

    def encode(text):
        out = []
        while text:
            special = min((text.find(s), s) for s in CHAT[:2] if s in text) if any(s in text for s in CHAT[:2]) \
                else (len(text), None)
            at, which = special
            out += list(text[:at].encode())
            if which is None:
                break
            out.append(ids[which])
            text = text[at + len(which):]
        return out

    prefix = encode(HEADER)
    return prefix, [ids["<|object_ref_start|>"]] * n_audio, encode(FOOTER)


def config(layers=None):
    from transformers import FunAsrNanoConfig

    audio = dict(model_type="fun_asr_nano_encoder", layer_norm_eps=1e-12)
    text = dict(model_type="qwen3", hidden_size=1024, intermediate_size=3072, num_hidden_layers=28,
                num_attention_heads=16, num_key_value_heads=8, head_dim=128, vocab_size=VOCAB,
                max_position_embeddings=40960, tie_word_embeddings=True)
    if layers:
        # The encoder's stacks shrink in the same proportion as the decoder; the adaptor keeps its two blocks.
        audio.update(num_hidden_layers=-(-70 * layers // 28), num_timestamp_prediction_layers=-(-20 * layers // 28))
        text.update(num_hidden_layers=layers)
    ids = {p: i for i, p in enumerate(byte_pieces() + CHAT)}
    return FunAsrNanoConfig(audio_config=audio, adaptor_config=None, text_config=text,
                            audio_token_id=ids["<|object_ref_start|>"], eos_token_id=ids["<|im_end|>"])


def speech(path, seconds):
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-w", raw, SENTENCE * 8], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", path, "trim", "0", str(seconds)], check=True)
    os.remove(raw)


def prepare(out, layers=None):
    import funasr_nano
    from transformers import FunAsrNanoForConditionalGeneration

    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    m = FunAsrNanoForConditionalGeneration(config(layers)).eval()
    m.tie_weights()
    m.save_pretrained(os.path.join(out, "hf"))
    state = {k: v.detach() for k, v in m.state_dict().items()}
    p = pieces()
    types = [1] * 256 + [3, 3, 1, 1, 1, 3] + [1] * (VOCAB - 262)
    for weight_type in ("f32", "f16", "q8_0"):
        funasr_nano.convert(state, m.config.to_dict(), os.path.join(out, f"funasr_nano_{weight_type}.gguf"), weight_type,
                            pieces=p, merges=["w 1"], types=types, variant="fun-asr-nano-2512-random")
    for seconds in (10, 30):
        speech(os.path.join(out, f"speech_{seconds}s.wav"), seconds)
    print("parameters", sum(q.numel() for q in m.parameters()))


def reference(out, wav, threads, tokens):
    import soundfile
    from transformers import FunAsrNanoFeatureExtractor, FunAsrNanoForConditionalGeneration

    torch.set_num_threads(threads)
    m = FunAsrNanoForConditionalGeneration.from_pretrained(os.path.join(out, "hf"), dtype=torch.float32).eval()
    audio, rate = soundfile.read(wav, dtype="float32")
    extractor = FunAsrNanoFeatureExtractor()
    embed = m.get_input_embeddings()

    def features(x):
        return extractor(x * 32768.0, sampling_rate=rate, return_tensors="pt")

    def embeddings(f):
        audio_embeds = m.get_audio_features(f["input_features"], f["input_features_mask"]).pooler_output
        t = audio_embeds.shape[0]
        n_audio = (t - 1) // 8 + 1
        prefix, holes, suffix = prompt_ids(n_audio)
        x = embed(torch.tensor([prefix + holes + suffix])).clone()
        x[0, len(prefix):len(prefix) + n_audio] = audio_embeds[:n_audio]
        return x

    def generate(n, x):
        return m.generate(inputs_embeds=x, attention_mask=torch.ones(x.shape[:2], dtype=torch.long),
                          max_new_tokens=n, min_new_tokens=n, do_sample=False, num_beams=1)

    with torch.inference_mode():
        generate(2, embeddings(features(audio[:16000])))  # warm-up
        start = time.perf_counter()
        f = features(audio)
        mel_s = time.perf_counter() - start
        start = time.perf_counter()
        x = embeddings(f)
        m(inputs_embeds=x, use_cache=True, logits_to_keep=1)
        prefill_s = time.perf_counter() - start
        start = time.perf_counter()
        f = features(audio)
        generate(tokens, embeddings(f))
        wall = time.perf_counter() - start
    audio_s = len(audio) / rate
    print(json.dumps({"side": "transformers", "threads": threads, "audio_s": round(audio_s, 2),
                      "rtf": round(wall / audio_s, 4), "mel_ms": round(mel_s * 1e3, 1),
                      "prefill_ms": round(prefill_s * 1e3, 1), "generated": int(tokens),
                      "per_token_ms": round((wall - mel_s - prefill_s) / max(1, tokens - 1) * 1e3, 2),
                      "peak_rss_mib": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)}))


def last_json(text):
    return json.loads([line for line in text.splitlines() if line.startswith("{")][-1])


def compare(out, bench, thread_counts=(2, 8)):
    env = dict(os.environ, MURMEX_NO_REPETITION_GUARD="1")
    rows = []
    for seconds in (10, 30):
        wav = os.path.join(out, f"speech_{seconds}s.wav")
        for threads in thread_counts:
            ours = {}
            for weight_type in ("f32", "f16", "q8_0"):
                model = os.path.join(out, f"funasr_nano_{weight_type}.gguf")
                ours[weight_type] = last_json(subprocess.run([bench, model, wav, str(threads)], env=env, check=True,
                                                             capture_output=True, text=True).stdout)
                print(weight_type, json.dumps(ours[weight_type]), flush=True)
            theirs = last_json(subprocess.run([sys.executable, os.path.abspath(__file__), "reference", out, wav,
                                               str(threads), str(ours["f32"]["generated"])],
                                              check=True, capture_output=True, text=True).stdout)
            print(json.dumps(theirs), flush=True)
            rows.append((seconds, threads, ours, theirs))
    print("audio threads type tokens | rtf ours/theirs | prefill ms ours/theirs | ms/token ours/theirs | "
          "peak MiB ours/theirs")
    for seconds, threads, ours, b in rows:
        for weight_type, a in ours.items():
            print(f"{seconds:4d}s {threads:3d} {weight_type:5s} {a['generated']:5d} | {a['rtf']:.3f}/{b['rtf']:.3f} "
                  f"(x{b['rtf'] / a['rtf']:.2f}) | {a['prefill_ms']:.0f}/{b['prefill_ms']:.0f} "
                  f"(x{b['prefill_ms'] / a['prefill_ms']:.2f}) | {a['per_token_ms']:.1f}/{b['per_token_ms']:.1f} "
                  f"(x{b['per_token_ms'] / a['per_token_ms']:.2f}) | {a['peak_rss_mib']:.0f}/{b['peak_rss_mib']:.0f}")


def main():
    if len(sys.argv) in (3, 4) and sys.argv[1] == "prepare":
        prepare(sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else None)
    elif len(sys.argv) == 6 and sys.argv[1] == "reference":
        reference(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) >= 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3], [int(t) for t in sys.argv[4:]] or (2, 8))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
