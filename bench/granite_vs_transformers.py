"""Granite Speech at real widths beside transformers' generate on the CPU.

    tools/reference/.venv/bin/python bench/granite_vs_transformers.py prepare DIR
    tools/reference/.venv/bin/python bench/granite_vs_transformers.py reference DIR AUDIO.wav THREADS TOKENS
    bench/granite_bench DIR/granite_f16.gguf AUDIO.wav THREADS      (ours; MURMEX_NO_REPETITION_GUARD=1)

The widths are recalled from the released 2B models, not checked against a checkpoint: encoder 1024 wide
with 16 conformer blocks, Q-Former 1024 wide, decoder 2048 wide with 32/8 heads, SwiGLU 8192 and 49,160
pieces. `prepare` keeps 8 of the 40 decoder layers (so a run fits the machines we have; the step time
scales with the layer count), draws random weights from seed 0, converts them with
tools/convert/granite_speech.py to F16 and Q8_0 model files, and writes 10 s and 30 s of espeak-ng speech.
The vocabulary is made up: byte-level pieces and the five special pieces. `reference` rebuilds the same
weights from the seed, computes transformers' own features and times the encoder with the projector, the
prefill and a generate of exactly TOKENS new tokens (what our run generated) from the same prompt; it prints
one JSON line like granite_bench's. Run every configuration in its own process so the peak resident memory
belongs to it.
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

DECODER_LAYERS = 8
VOCAB = 49160
SPECIALS = ["<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"]
SYSTEM = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe."
TASK = "can you transcribe the speech into a written format?"
TEMPLATE = "<|start_of_role|>{{ messages }}"
SENTENCE = ("The quick brown fox jumps over the lazy dog while the bird listens and writes down "
            "every word it hears. ")


def byte_alphabet():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return [chr(c) for c in cs]


def tokenizer_json():
    """Byte pieces, made-up filler pieces and the specials, with one merge ("w" "0") that no prompt text
    holds, so every byte of the prompt is one token."""
    pieces = SPECIALS + byte_alphabet()
    pieces += [f"w{i}" for i in range(VOCAB - len(pieces))]
    vocab = {p: i for i, p in enumerate(pieces)}
    return json.dumps({
        "model": {"type": "BPE", "vocab": vocab, "merges": ["w 0"]},
        "added_tokens": [{"id": i, "content": p, "special": True} for i, p in enumerate(SPECIALS)],
    }), vocab


def build():
    from transformers import GraniteSpeechConfig, GraniteSpeechForConditionalGeneration

    torch.manual_seed(0)
    _, vocab = tokenizer_json()
    config = GraniteSpeechConfig(
        encoder_config=dict(input_dim=160, num_layers=16, hidden_dim=1024, feedforward_mult=4, num_heads=8,
                            dim_head=128, output_dim=256, context_size=200, max_pos_emb=512, dropout=0.0,
                            conv_kernel_size=15, conv_expansion_factor=2),
        projector_config=dict(model_type="blip_2_qformer", hidden_size=1024, num_hidden_layers=2,
                              num_attention_heads=16, intermediate_size=4096, encoder_hidden_size=1024,
                              cross_attention_frequency=1, layer_norm_eps=1e-12, attention_probs_dropout_prob=0.0,
                              hidden_dropout_prob=0.0),
        text_config=dict(model_type="granite", vocab_size=VOCAB, hidden_size=2048, intermediate_size=8192,
                         num_hidden_layers=DECODER_LAYERS, num_attention_heads=32, num_key_value_heads=8,
                         max_position_embeddings=4096, rms_norm_eps=1e-5, embedding_multiplier=12.0,
                         logits_scaling=8.0, attention_multiplier=0.0078125, residual_multiplier=0.22,
                         tie_word_embeddings=True, eos_token_id=vocab["<|end_of_text|>"],
                         pad_token_id=vocab["<|pad|>"]),
        window_size=15, downsample_rate=5, has_lora_adapter=False, audio_token_index=vocab["<|audio|>"])
    m = GraniteSpeechForConditionalGeneration(config).eval()
    for sub in (m, m.model.language_model, m.model.projector.qformer):
        sub.config._attn_implementation = "sdpa"
    return m, config, vocab


def speech(path, seconds):
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-w", raw, SENTENCE * 8], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", path, "trim", "0", str(seconds)], check=True)
    os.remove(raw)


def prepare(out):
    import granite_speech

    os.makedirs(out, exist_ok=True)
    m, config, _ = build()
    state = {k: v.detach() for k, v in m.state_dict().items()}
    text, _ = tokenizer_json()
    for kind in ("q8_0", "f16"):
        granite_speech.convert(state, config.to_dict(), os.path.join(out, f"granite_{kind}.gguf"), text, kind,
                               TEMPLATE, "granite-speech-random")
    for seconds in (10, 30):
        speech(os.path.join(out, f"speech_{seconds}s.wav"), seconds)
    print("parameters", sum(p.numel() for p in m.parameters()), "decoder layers", DECODER_LAYERS)


def prompt_ids(vocab, n_audio):
    """The chat-role layout our run builds, one id per byte of text (the vocabulary has no merges)."""
    alphabet = byte_alphabet()

    def text(s):
        return [vocab[alphabet[b]] for b in s.encode("utf-8")]

    sor, eor, eot, audio = (vocab[p] for p in ("<|start_of_role|>", "<|end_of_role|>", "<|end_of_text|>", "<|audio|>"))
    prefix = [sor] + text("system") + [eor] + text(SYSTEM) + [eot] + text("\n") + [sor] + text("user") + [eor]
    suffix = text(TASK) + [eot] + text("\n") + [sor] + text("assistant") + [eor]
    return prefix + [audio] * n_audio + suffix


def reference(wav, threads, tokens):
    import soundfile
    from transformers import GraniteSpeechFeatureExtractor

    torch.set_num_threads(threads)
    m, config, vocab = build()
    audio, rate = soundfile.read(wav, dtype="float32")
    extractor = GraniteSpeechFeatureExtractor(n_mels=80)

    def features():
        return extractor(torch.from_numpy(audio))

    with torch.inference_mode():
        first = features()
        n_audio = int(first["audio_embed_sizes"][0])
        ids = torch.tensor([prompt_ids(vocab, n_audio)])

        def generate(n, inputs):
            return m.generate(input_ids=ids, input_features=inputs["input_features"], max_new_tokens=n,
                              min_new_tokens=n, do_sample=False, num_beams=1)

        generate(2, first)  # warm-up
        start = time.perf_counter()
        inputs = features()
        mel_s = time.perf_counter() - start
        start = time.perf_counter()
        m.model.get_audio_features(inputs["input_features"])
        encode_s = time.perf_counter() - start
        start = time.perf_counter()
        m(input_ids=ids, input_features=inputs["input_features"], use_cache=True, logits_to_keep=1)
        prefill_s = time.perf_counter() - start  # includes the encoder again
        start = time.perf_counter()
        generate(tokens, features())
        wall = time.perf_counter() - start
    steps_s = wall - prefill_s - mel_s
    audio_s = len(audio) / rate
    print(json.dumps({"threads": threads, "audio_s": round(audio_s, 2), "rtf": round(wall / audio_s, 4),
                      "mel_ms": round(mel_s * 1e3, 1), "encode_ms": round(encode_s * 1e3, 1),
                      "prefill_ms": round((prefill_s - encode_s) * 1e3, 1), "steps_ms": round(steps_s * 1e3, 1),
                      "n_audio": n_audio, "generated": int(tokens),
                      "per_token_ms": round(steps_s / max(1, tokens - 1) * 1e3, 2),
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
