"""Qwen3-ASR reference: a tiny model file converted from transformers' Qwen3ASRForConditionalGeneration and
its outputs on fixed log-mel inputs.

    tools/reference/.venv/bin/python tools/reference/qwen3_asr_reference.py

Writes, under speech/src/arch/qwen3_asr/tests/golden/:
  qwen3_asr.gguf            the class with random weights (encoder 2 layers, d_model 32, 4 heads, ffn 64,
                            downsample 8, 16 mels, n_window 50, n_window_infer 200 so that the 250-frame
                            input spans two attention windows; Qwen3 decoder 2 layers, hidden 64, 4/2
                            heads, head_dim 16, intermediate 96, 2048 positions), converted by
                            tools/convert/qwen3_asr.py, with a byte-level BPE vocabulary trained here
  qwen3_asr_reference.gguf  for each mel input of 100, 101, 1 and 250 frames: "mel.T" [16, T], the encoder
                            output after ln_post "ln_post.T" and after the projector "proj.T", the prompt
                            "prompt.T", the last-position logits of the prompt "logits.T", the first 16 greedy
                            tokens "tokens.T" (recomputed without a cache) with their top-two margins
                            "margins.T" and the tokenizer's decoding of them "text.T"; the 250-frame case
                            carries the English hint in its prompt. "hint.CODE" holds the tokens of
                            "language NAME<asr_text>" for each of the 30 languages.

The model runs in float64. Weights are drawn at about 0.2 (the class initialises at 0.02); the seed is the
first from SEED on whose inputs every greedy step wins by more than 1e-3.
"""

import math
import os
import sys

import numpy as np
import torch
from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers, trainers
from transformers import Qwen3ASRConfig, Qwen3ASRForConditionalGeneration

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import qwen3_asr as converter  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "qwen3_asr", "tests", "golden")
SEED = 20261217
SPECIAL = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
           "<asr_text>"]
LANGUAGES = ["Chinese", "English", "Cantonese", "Arabic", "German", "French", "Spanish", "Portuguese", "Indonesian",
             "Italian", "Korean", "Russian", "Thai", "Vietnamese", "Japanese", "Turkish", "Hindi", "Malay", "Dutch",
             "Swedish", "Danish", "Finnish", "Polish", "Czech", "Filipino", "Persian", "Greek", "Romanian",
             "Hungarian", "Macedonian"]
CODES = ["zh", "en", "yue", "ar", "de", "fr", "es", "pt", "id", "it", "ko", "ru", "th", "vi", "ja", "tr", "hi", "ms",
         "nl", "sv", "da", "fi", "pl", "cs", "fil", "fa", "el", "ro", "hu", "mk"]
TEXT = ["system", "user", "assistant", "language English", "the quick brown fox jumps over the lazy dog",
        "a speech recogniser turns sound into text", "one two three four five six seven eight nine ten"] * 30
# The pre-tokenizer split of Qwen2 vocabularies, as our tokenizer applies it.
QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+"
               r"|\s+(?!\S)|\s+")
FRAMES = [100, 101, 1, 250]
STEPS = 16
AUDIO = dict(num_mel_bins=16, encoder_layers=2, encoder_attention_heads=4, encoder_ffn_dim=64, d_model=32,
             n_window=50, output_dim=64, n_window_infer=200, downsample_hidden_size=8, max_position_embeddings=13)


def vocabulary():
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(QWEN2_SPLIT), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=500, special_tokens=SPECIAL, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                  show_progress=False)
    tok.train_from_iterator(TEXT, trainer)
    vocab = tok.get_vocab()
    pieces = [None] * len(vocab)
    for piece, index in vocab.items():
        pieces[index] = piece
    for needed in ["system", "user", "assistant", "\u010a"]:
        if needed not in vocab:
            raise SystemExit(f"the vocabulary lacks {needed!r}")
    import json
    merges = [m if isinstance(m, str) else " ".join(m) for m in json.loads(tok.to_str())["model"]["merges"]]
    return tok, pieces, merges


def randomise(model, g):
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name == "lm_head.weight":
                continue  # tied
            if p.ndim >= 2:
                a = min(0.2, math.sqrt(3.0 / p[0].numel())) * math.sqrt(3.0)
                p.copy_((torch.rand(p.shape, generator=g, dtype=p.dtype) * 2 - 1) * a)
            elif "norm" in name and name.endswith("weight"):
                p.copy_(torch.rand(p.shape, generator=g, dtype=p.dtype) * 0.4 + 0.8)
            else:
                p.copy_((torch.rand(p.shape, generator=g, dtype=p.dtype) * 2 - 1) * 0.1)


def build(seed, n_pieces, ids):
    text = dict(model_type="qwen3", hidden_size=64, intermediate_size=96, num_hidden_layers=2, num_attention_heads=4,
                num_key_value_heads=2, head_dim=16, vocab_size=n_pieces, max_position_embeddings=2048,
                tie_word_embeddings=True, rms_norm_eps=1e-6)
    config = Qwen3ASRConfig(audio_config=AUDIO, text_config=text, audio_token_id=ids["<|audio_pad|>"],
                            eos_token_id=ids["<|im_end|>"], pad_token_id=ids["<|endoftext|>"])
    model = Qwen3ASRForConditionalGeneration(config)
    model.config._attn_implementation = "eager"
    randomise(model, torch.Generator().manual_seed(seed))
    model.tie_weights()
    return model.double().eval()


def prompt_ids(ids, n_audio, hint):
    nl = ids["\u010a"]
    return ([ids["<|im_start|>"], ids["system"], nl, ids["<|im_end|>"], nl, ids["<|im_start|>"], ids["user"], nl,
             ids["<|audio_start|>"]] + [ids["<|audio_pad|>"]] * n_audio +
            [ids["<|audio_end|>"], ids["<|im_end|>"], nl, ids["<|im_start|>"], ids["assistant"], nl] + hint)


def reference(model, mel, prompt_base, ids, hint):
    frames = mel.shape[1]
    padded = -(-frames // 100) * 100
    features = torch.zeros(1, mel.shape[0], padded, dtype=torch.float64)
    features[0, :, :frames] = torch.from_numpy(mel)
    mask = torch.zeros(1, padded, dtype=torch.long)
    mask[0, :frames] = 1
    with torch.no_grad():
        ln_post = model.model.audio_tower(input_features=features, input_features_mask=mask).last_hidden_state
        proj = model.model.multi_modal_projector(ln_post)
        prompt = prompt_ids(ids, proj.shape[0], hint)
        out, margins, first = [], [], None
        for _ in range(STEPS):
            logits = model(input_ids=torch.tensor([prompt + out]), input_features=features, input_features_mask=mask,
                           use_cache=False).logits[0, -1]
            if first is None:
                first = logits.float().numpy()
            top = torch.topk(logits, 2).values
            margins.append(float(top[0] - top[1]))
            out.append(int(torch.argmax(logits)))
    return ln_post, proj, prompt, first, out, margins


def main():
    torch.set_num_threads(2)
    os.makedirs(OUT, exist_ok=True)
    tok, pieces, merges = vocabulary()
    ids = {p: i for i, p in enumerate(pieces)}
    rng = np.random.default_rng(SEED)
    mels = [rng.uniform(-1.0, 1.5, size=(AUDIO["num_mel_bins"], t)) for t in FRAMES]
    hint = tok.encode("language English").ids + [ids["<asr_text>"]]
    for seed in range(SEED, SEED + 50):
        model = build(seed, len(pieces), ids)
        results = [reference(model, mel, None, ids, hint if t == 250 else []) for mel, t in zip(mels, FRAMES)]
        worst = min(min(r[5]) for r in results)
        print("seed", seed, "smallest margin", worst)
        if worst > 1e-3:
            break
    else:
        raise SystemExit("no seed gives margins above 1e-3")
    types = [3 if p in SPECIAL else 1 for p in pieces]
    converter.convert(model.state_dict(), model.config.to_dict(), os.path.join(OUT, "qwen3_asr.gguf"), "f32",
                      pieces=pieces, merges=merges, types=types, variant="qwen3-asr-tiny")
    w = GoldenWriter(os.path.join(OUT, "qwen3_asr_reference.gguf"), "qwen3_asr")
    for mel, t, (ln_post, proj, prompt, logits, tokens, margins) in zip(mels, FRAMES, results):
        w.tensor(f"mel.{t}", mel)
        w.tensor(f"ln_post.{t}", ln_post.float())
        w.tensor(f"proj.{t}", proj.float())
        w.tensor(f"prompt.{t}", np.array(prompt, dtype=np.int32))
        w.tensor(f"logits.{t}", logits)
        w.tensor(f"tokens.{t}", np.array(tokens, dtype=np.int32))
        w.tensor(f"margins.{t}", np.array(margins, dtype=np.float32))
        shown = tokens[:-1] if tokens[-1] == ids["<|im_end|>"] else tokens  # one trailing end token is dropped
        w.writer.add_string(f"text.{t}", tok.decode(shown, skip_special_tokens=False))
        print("frames", t, "audio tokens", proj.shape[0], "tokens", tokens)
    for code, name in zip(CODES, LANGUAGES):
        w.tensor(f"hint.{code}", np.array(tok.encode("language " + name).ids + [ids["<asr_text>"]], dtype=np.int32))
    w.close()
    print("pieces", len(pieces), "wrote", OUT)


if __name__ == "__main__":
    main()
