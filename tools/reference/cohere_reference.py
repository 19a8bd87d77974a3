"""Cohere reference: a tiny model file converted from transformers' CohereAsrForConditionalGeneration and its
outputs.

    tools/reference/.venv/bin/python tools/reference/cohere_reference.py

Writes, under speech/src/arch/cohere/tests/golden/:
  cohere.gguf            the class with random weights (encoder d 64, 2 layers, 4 heads, ff 128, kernel 9,
                         16 channels, 128 mels; decoder 64 wide, 2 layers, 4 heads, ff 128, 256 positions,
                         ReLU; head tied to the embedding), converted by tools/convert/cohere.py, with a
                         sentencepiece unigram vocabulary that holds the ten prompt pieces
  cohere_reference.gguf  for seeded features "mel" [T, 128]: the projected encoder output "enc_proj",
                         the prompt pass's logits "prompt_logits" and greedy tokens "tokens" (recomputed
                         without a cache, at most 24)

The model runs in float64. Weights are drawn at about 0.2 (the class initialises at 0.02), and the
BatchNorm statistics and position biases are randomised, so the load's folds matter.
"""

import math
import os
import sys
import tempfile

import numpy as np
import sentencepiece as spm
import torch
from transformers import CohereAsrConfig, CohereAsrForConditionalGeneration

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import cohere as converter  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "cohere", "tests", "golden")
SEED = 20261217
SPECIAL = ["<|nospeech|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>",
           "<|emo:undefined|>", "<|en|>", "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
TEXT = ["the quick brown fox jumps over the lazy dog", "a speech recogniser turns sound into text",
        "der schnelle braune fuchs springt", "one two three four five six seven eight nine ten"] * 20
ENCODER = dict(hidden_size=64, num_hidden_layers=2, num_attention_heads=4, intermediate_size=128, conv_kernel_size=9,
               subsampling_conv_channels=16, num_mel_bins=128)


def vocabulary(tmp):
    corpus = os.path.join(tmp, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        f.write("\n".join(TEXT) + "\n")
    prefix = os.path.join(tmp, "sp")
    spm.SentencePieceTrainer.train(input=corpus, model_prefix=prefix, model_type="unigram", vocab_size=96,
                                   hard_vocab_limit=False, user_defined_symbols=SPECIAL, unk_id=0, bos_id=-1,
                                   eos_id=-1, pad_id=-1, minloglevel=2)
    sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    pieces = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
    if "\u2581" not in pieces:
        raise SystemExit("the vocabulary lacks the word-boundary piece")
    return pieces


def randomise(model, g):
    def uniform(t, lo, hi):
        t.copy_(torch.rand(t.shape, generator=g, dtype=t.dtype) * (hi - lo) + lo)

    with torch.no_grad():
        for name, p in model.named_parameters():
            if name == "proj_out.weight":
                continue  # tied
            if name.endswith(("bias_u", "bias_v")):
                uniform(p, -0.3, 0.3)
            elif p.ndim >= 2:
                a = min(0.2, math.sqrt(3.0 / p[0].numel())) * math.sqrt(3.0)
                uniform(p, -a, a)
            elif "norm" in name and name.endswith("weight"):
                uniform(p, 0.8, 1.2)
            else:
                uniform(p, -0.1, 0.1)
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                uniform(b, -0.2, 0.2)
            elif name.endswith("running_var"):
                uniform(b, 0.5, 1.5)


def main():
    torch.set_num_threads(2)
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        pieces = vocabulary(tmp)
    ids = {p: i for i, p in enumerate(pieces)}
    config = CohereAsrConfig(encoder_config=ENCODER, vocab_size=len(pieces), hidden_size=64, num_hidden_layers=2,
                             num_attention_heads=4, intermediate_size=128, max_position_embeddings=256,
                             hidden_act="relu", tie_word_embeddings=True, initializer_range=0.2,
                             pad_token_id=ids["<pad>"], eos_token_id=ids["<|endoftext|>"],
                             bos_token_id=ids["<|startoftranscript|>"],
                             decoder_start_token_id=ids["<|startoftranscript|>"])
    model = CohereAsrForConditionalGeneration(config)
    model.config._attn_implementation = "eager"
    randomise(model, torch.Generator().manual_seed(SEED))
    model.tie_weights()
    model.double().eval()
    converter.convert(model.state_dict(), model.config.to_dict(), os.path.join(OUT, "cohere.gguf"), "f32",
                      pieces=pieces, variant="cohere-asr")

    g = torch.Generator().manual_seed(SEED + 1)
    frames = 200
    mel = torch.randn((1, frames, 128), generator=g, dtype=torch.float64)
    prompt = ["\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>",
              "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
    tokens = [ids[p] for p in prompt]
    with torch.no_grad():
        enc = model.model.encoder(mel).last_hidden_state
        enc_proj = model.model.decoder.proj(enc)
        out = []
        prompt_logits = None
        for _ in range(24):
            dec = model.model.decoder(input_ids=torch.tensor([tokens + out]), encoder_hidden_states=enc,
                                      use_cache=False).last_hidden_state
            logits = model.proj_out(dec)[0]
            if prompt_logits is None:
                prompt_logits = logits[-1].clone()
            nxt = int(torch.argmax(logits[-1]))
            if nxt == config.eos_token_id:
                break
            out.append(nxt)
    w = GoldenWriter(os.path.join(OUT, "cohere_reference.gguf"), "cohere")
    w.tensor("mel", mel[0])
    w.tensor("enc_proj", enc_proj[0])
    w.tensor("prompt_logits", prompt_logits)
    w.tensor("tokens", np.array(out if out else [-1], dtype=np.int32))
    w.close()
    print("pieces", len(pieces), "T_enc", enc.shape[1], "tokens", out)


if __name__ == "__main__":
    main()
