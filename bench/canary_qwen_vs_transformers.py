"""Canary-Qwen at real widths beside the transformers composition on the CPU.

    tools/reference/.venv/bin/python bench/canary_qwen_vs_transformers.py prepare DIR [ENCODER_BLOCKS LM_LAYERS]
    tools/reference/.venv/bin/python bench/canary_qwen_vs_transformers.py reference DIR AUDIO.wav THREADS TOKENS
    MURMEX_NO_REPETITION_GUARD=1 build/release/bench/canary_qwen_bench DIR/canary_qwen_f32.gguf AUDIO.wav THREADS
    tools/reference/.venv/bin/python bench/canary_qwen_vs_transformers.py compare DIR BENCH_BINARY

The published model (a FastConformer encoder with Qwen3-1.7B, about 2.5B parameters) is too large for a
shared machine, so the widths are real and the depth is cut: encoder 1024 wide with 8 heads, ff 4096,
kernel 9, 256 subsampling channels, 8 of its blocks; language model 2048 wide, 16 query and 8 key/value
heads of 128, ff 6144, vocabulary 151936 (Qwen3-1.7B's config), 7 of its 28 layers; the projection an
nn.Linear(1024, 2048). Weights are random (seed 0, the classes' own initialisation). The vocabulary is made
up: the byte pieces, the chat and audio pieces and fillers. ENCODER_BLOCKS and LM_LAYERS cut the depth
further (for a run that stays below 4 GB); the widths stay.

`prepare` saves the three modules and converts the same weights with tools/convert/canary_qwen.py to F32,
BF16 and Q8_0 files, and writes 10 s and 30 s of espeak-ng speech. `reference` loads the saved modules in
F32, computes transformers' features (ParakeetFeatureExtractor), runs the encoder and the projection,
splices the frames into our prompt's embeddings and times the prefill and a greedy `generate` of exactly
TOKENS new tokens from inputs_embeds; it prints one JSON line like canary_qwen_bench's. `compare` runs, for
each length and 2 and 8 threads, our three files first (the F32 run's generated count becomes TOKENS) and
then the reference, each in its own process so the peak resident memory belongs to it, and prints the
ratios (theirs over ours: above 1 means we are faster or smaller).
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
SPECIAL = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>", "user", "assistant"]
SENTENCE = ("The quick brown fox jumps over the lazy dog while the bird listens and writes down "
            "every word it hears. ")
ENCODER = dict(hidden_size=1024, num_hidden_layers=8, num_attention_heads=8, intermediate_size=4096,
               conv_kernel_size=9, subsampling_conv_channels=256, num_mel_bins=128, scale_input=False)
LLM = dict(hidden_size=2048, intermediate_size=6144, num_hidden_layers=7, num_attention_heads=16,
           num_key_value_heads=8, head_dim=128, vocab_size=VOCAB, max_position_embeddings=40960,
           tie_word_embeddings=True, rms_norm_eps=1e-6, rope_theta=1e6,
           rope_parameters={"rope_type": "default", "rope_theta": 1e6})
FILES = ("f32", "bf16", "q8_0")
LENGTHS = (10, 30)


def byte_pieces():
    printable = [b for b in range(256) if 33 <= b <= 126 or 161 <= b <= 172 or b >= 174]
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return [table[b] for b in range(256)]


def pieces():
    head = byte_pieces() + SPECIAL
    return head + [f"w{i}" for i in range(VOCAB - len(head))]


def ids():
    p = pieces()
    return {name: p.index(name) for name in SPECIAL}


def prompt_ids(n_audio):
    """Our prompt: <|im_start|>, the bytes of the user text, the placeholders, then the assistant turn."""
    i = ids()
    text = [ord(c) for c in "user\nTranscribe the following: "]
    return ([i["<|im_start|>"]] + text, [i["<|audio|>"]] * n_audio,
            [i["<|im_end|>"], ord("\n"), i["<|im_start|>"]] + [ord(c) for c in "assistant\n"])


def speech(path, seconds):
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-w", raw, SENTENCE * 8], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", path, "trim", "0", str(seconds)], check=True)
    os.remove(raw)


def prepare(out, encoder_blocks=None, lm_layers=None):
    import canary_qwen
    from safetensors.torch import save_file
    from transformers import ParakeetEncoder, ParakeetEncoderConfig, Qwen3Config, Qwen3ForCausalLM

    os.makedirs(out, exist_ok=True)
    if encoder_blocks:
        ENCODER["num_hidden_layers"] = encoder_blocks
    if lm_layers:
        LLM["num_hidden_layers"] = lm_layers
    torch.manual_seed(0)
    encoder = ParakeetEncoder(ParakeetEncoderConfig(**ENCODER)).eval()
    projection = torch.nn.Linear(ENCODER["hidden_size"], LLM["hidden_size"]).eval()
    llm = Qwen3ForCausalLM(Qwen3Config(eos_token_id=ids()["<|im_end|>"], **LLM)).eval()
    llm.tie_weights()
    encoder.save_pretrained(os.path.join(out, "encoder"))
    llm.save_pretrained(os.path.join(out, "llm"))
    save_file({k: v.contiguous() for k, v in projection.state_dict().items()}, os.path.join(out, "projection.safetensors"))
    states = (encoder.state_dict(), encoder.config.to_dict(), projection.state_dict(),
              {k: v.detach() for k, v in llm.state_dict().items()}, llm.config.to_dict())
    types = [1] * 256 + [3, 3, 3, 3, 1, 1] + [1] * (VOCAB - 262)
    del encoder, projection, llm
    for kind in FILES:
        canary_qwen.convert(*states, os.path.join(out, f"canary_qwen_{kind}.gguf"), pieces(), ["u s"], kind, types,
                            variant="canary-qwen-random")
    for seconds in LENGTHS:
        speech(os.path.join(out, f"speech_{seconds}s.wav"), seconds)
    print("parameters", sum(v.numel() for part in (states[0], states[2], states[3]) for k, v in part.items()
                            if not k.endswith(("num_batches_tracked", "lm_head.weight"))))


def reference(out, wav, threads, tokens):
    import soundfile
    from transformers import ParakeetEncoder, ParakeetFeatureExtractor, Qwen3ForCausalLM

    torch.set_num_threads(threads)
    encoder = ParakeetEncoder.from_pretrained(os.path.join(out, "encoder"), dtype=torch.float32).eval()
    llm = Qwen3ForCausalLM.from_pretrained(os.path.join(out, "llm"), dtype=torch.float32).eval()
    from safetensors.torch import load_file
    projection = torch.nn.Linear(ENCODER["hidden_size"], LLM["hidden_size"])
    projection.load_state_dict(load_file(os.path.join(out, "projection.safetensors")))
    extractor = ParakeetFeatureExtractor(feature_size=128)
    audio, rate = soundfile.read(wav, dtype="float32")
    table = llm.get_input_embeddings()

    def embeds(x):
        start = time.perf_counter()
        f = extractor(x, sampling_rate=rate, return_tensors="pt")
        mel_s = time.perf_counter() - start
        frames = encoder(input_features=f["input_features"], attention_mask=f.get("attention_mask")).last_hidden_state
        audio_rows = projection(frames)[0]
        prefix, _, suffix = prompt_ids(audio_rows.shape[0])
        return mel_s, torch.cat([table(torch.tensor(prefix)), audio_rows, table(torch.tensor(suffix))])[None]

    def generate(n, e):
        return llm.generate(inputs_embeds=e, max_new_tokens=n, min_new_tokens=n, do_sample=False, num_beams=1)

    with torch.inference_mode():
        generate(2, embeds(audio[:16000])[1])  # warm-up
        start = time.perf_counter()
        mel_s, e = embeds(audio)
        encode_s = time.perf_counter() - start - mel_s
        start = time.perf_counter()
        llm(inputs_embeds=e, use_cache=True, logits_to_keep=1)
        llm_prefill_s = time.perf_counter() - start
        start = time.perf_counter()
        generate(tokens, e)
        generate_s = time.perf_counter() - start
    audio_s = len(audio) / rate
    print(json.dumps({"side": "transformers", "threads": threads, "audio_s": round(audio_s, 2),
                      "rtf": round((mel_s + encode_s + generate_s) / audio_s, 4), "mel_ms": round(mel_s * 1e3, 1),
                      "encode_ms": round(encode_s * 1e3, 1),
                      "prefill_ms": round((encode_s + llm_prefill_s) * 1e3, 1), "generated": int(tokens),
                      "per_token_ms": round((generate_s - llm_prefill_s) / max(1, tokens - 1) * 1e3, 2),
                      "peak_rss_mib": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)}))


def last_json(text):
    return json.loads([line for line in text.splitlines() if line.startswith("{")][-1])


def compare(out, bench):
    env = dict(os.environ, MURMEX_NO_REPETITION_GUARD="1")
    rows = []
    for seconds in LENGTHS:
        wav = os.path.join(out, f"speech_{seconds}s.wav")
        for threads in (2, 8):
            ours = {}
            for kind in FILES:
                run = subprocess.run([bench, os.path.join(out, f"canary_qwen_{kind}.gguf"), wav, str(threads)],
                                     env=env, check=True, capture_output=True, text=True)
                ours[kind] = last_json(run.stdout)
                print(kind, json.dumps(ours[kind]), flush=True)
            theirs = last_json(subprocess.run([sys.executable, os.path.abspath(__file__), "reference", out, wav,
                                               str(threads), str(ours["f32"]["generated"])],
                                              check=True, capture_output=True, text=True).stdout)
            print("reference", json.dumps(theirs), flush=True)
            rows += [(seconds, threads, kind, ours[kind], theirs) for kind in FILES]
    print("audio threads file tokens | rtf ours/theirs | prefill ms ours/theirs | ms/token ours/theirs | "
          "peak MiB ours/theirs")
    for seconds, threads, kind, a, b in rows:
        print(f"{seconds:4d}s {threads:2d} {kind:5s} {a['generated']:4d}/{b['generated']:4d} | "
              f"{a['rtf']:.3f}/{b['rtf']:.3f} (x{b['rtf'] / a['rtf']:.2f}) | "
              f"{a['prefill_ms']:.0f}/{b['prefill_ms']:.0f} (x{b['prefill_ms'] / a['prefill_ms']:.2f}) | "
              f"{a['per_token_ms']:.1f}/{b['per_token_ms']:.1f} (x{b['per_token_ms'] / a['per_token_ms']:.2f}) | "
              f"{a['peak_rss_mib']:.0f}/{b['peak_rss_mib']:.0f} (x{b['peak_rss_mib'] / a['peak_rss_mib']:.2f})")


def main():
    if len(sys.argv) in (3, 5) and sys.argv[1] == "prepare":
        prepare(sys.argv[2], *(int(a) for a in sys.argv[3:]))
    elif len(sys.argv) == 6 and sys.argv[1] == "reference":
        reference(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
