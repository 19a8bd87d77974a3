"""Cohere reference: a tiny model file converted from transformers' CohereAsrForConditionalGeneration and its
outputs.

    tools/reference/.venv/bin/python tools/reference/cohere_reference.py [BUILD_DIR]

Writes, under speech/src/arch/cohere/tests/golden/:
  cohere.gguf            the class with random weights (encoder d 64, 2 layers, 4 heads, ff 128, kernel 9,
                         16 channels, 128 mels; decoder 64 wide, 2 layers, 4 heads, ff 128, 256 positions,
                         ReLU; head tied to the embedding), converted by tools/convert/cohere.py, with a
                         sentencepiece unigram vocabulary that holds the ten prompt pieces
  cohere_reference.gguf  with BUILD_DIR: the class fed our log-mel features of the espeak-ng speech of the
                         Parakeet tests (bench/cohere_bench dumps them with MURMEX_DUMP_DIR set): "mel"
                         [T, 128], the projected encoder output "enc_proj", the prompt "prompt", the
                         log-softmax rows of the prompt pass and the first three steps "logits", the greedy
                         tokens "tokens" (recomputed without a cache, at most 30) and each step's margin
                         between the two best logits "margins"

The model runs in float64. Weights are drawn at about 0.2 (the class initialises at 0.02), and the
BatchNorm statistics and position biases are randomised, so the load's folds matter; the decoder's position
table is eight times larger, so the greedy tokens vary.
"""

import json
import math
import os
import subprocess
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
AUDIO = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
STEPS = 30
PROMPT = ["\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>", "<|pnc|>",
          "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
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
        # With the head tied to the embedding a random decoder tends to repeat its input token; a larger
        # position table makes the greedy tokens vary.
        model.model.decoder.pos_emb.weight.mul_(8.0)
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

    if len(sys.argv) > 1:
        write_reference(os.path.join(sys.argv[1], "bench", "cohere_bench"), model, ids, config.eos_token_id)
    print("pieces", len(pieces), "wrote", OUT)


def our_features(bench, gguf_path):
    """Our log-mel of AUDIO, [frames, mels], as our run dumps it."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, MURMEX_DUMP_DIR=tmp)
        subprocess.run([bench, gguf_path, AUDIO, "1", "2"], env=env, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(tmp, "enc.mel.in.json"), encoding="utf-8") as f:
            shape = json.load(f)["shape"]
        mel = np.fromfile(os.path.join(tmp, "enc.mel.in.f32"), dtype=np.float32).reshape(shape)
    return mel.T.copy()  # ggml [frames, mels] is row-major (mels, frames)


def write_reference(bench, model, ids, eos):
    mel = our_features(bench, os.path.join(OUT, "cohere.gguf"))
    tokens = [ids[p] for p in PROMPT]
    with torch.no_grad():
        enc = model.model.encoder(torch.from_numpy(mel).double()[None]).last_hidden_state
        enc_proj = model.model.decoder.proj(enc)
        out, rows, margins = [], [], []
        # Greedy without a cache: the whole decoder again at every step.
        for _ in range(STEPS):
            dec = model.model.decoder(input_ids=torch.tensor([tokens + out]), encoder_hidden_states=enc,
                                      use_cache=False).last_hidden_state
            raw = model.proj_out(dec)[0, -1]
            top = torch.topk(raw, 2).values
            rows.append(torch.log_softmax(raw, dim=-1).float().numpy())
            margins.append(float(top[0] - top[1]))
            nxt = int(torch.argmax(raw))
            if nxt == eos:
                break
            out.append(nxt)
    w = GoldenWriter(os.path.join(OUT, "cohere_reference.gguf"), "cohere")
    w.tensor("mel", mel)
    w.tensor("enc_proj", enc_proj[0].float())
    w.tensor("prompt", np.array(tokens, dtype=np.int32))
    w.tensor("logits", np.stack(rows[:4]))
    w.tensor("tokens", np.array(out if out else [-1], dtype=np.int32))
    w.tensor("margins", np.array(margins, dtype=np.float32))
    w.close()
    print("T_enc", enc.shape[1], "tokens", out, "min margin", min(margins))


if __name__ == "__main__":
    main()
