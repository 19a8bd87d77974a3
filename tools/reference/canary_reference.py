"""Canary reference: small model files converted from transformers' CanaryForConditionalGeneration.

    tools/reference/.venv/bin/python tools/reference/canary_reference.py

Writes, under speech/src/arch/canary/tests/golden/:
  canary_single.gguf   random weights, one SentencePiece (BPE) vocabulary of 100 pieces (special tokens inside)
  canary_joined.gguf   random weights with a 48-wide encoder and the encoder-to-decoder projection, the
                       vocabulary an "en" model of 60 pieces followed by a "de" model of 40
  canary_sp/*.model    the SentencePiece models, for checking prefix encodings against their offsets

Geometry: encoder 64 wide (48 in the joined model), 2 layers, 4 heads, ff 128, kernel 9, 16 subsampling
channels, 128 mel bands; decoder 64 wide, 2 layers, 4 heads of 16 (the class defaults to 128 per head),
ff 128, 256 positions. The initializer range is raised to 0.2 and the BatchNorm statistics are random, so
every block changes its input measurably. The class has no encoder-to-decoder projection: the joined model
carries one as an nn.Linear under "model.encoder_decoder_proj" (ours), applied to the encoder output.
"""

import io
import os
import sys

import torch
import sentencepiece as spm
from transformers import CanaryConfig, CanaryForConditionalGeneration

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import canary  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "canary", "tests", "golden")

EN = ["the quick brown fox jumps over the lazy dog", "hello world this is a small test of speech",
      "numbers one two three four five six seven eight nine ten", "the bird listens and writes what it hears"]
DE = ["der schnelle braune fuchs springt über den faulen hund", "hallo welt das ist ein kleiner test",
      "eins zwei drei vier fünf sechs sieben acht neun zehn"]
SPECIAL = ["<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|transcribe|>",
           "<|translate|>", "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>",
           "<|diarize|>", "<|nodiarize|>", "<|emo:undefined|>", "<|en|>", "<|de|>"]
VOCAB = 100


def train(lines, size, symbols=()):
    buf = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter(lines * 20), model_writer=buf, vocab_size=size,
                                   model_type="bpe", unk_id=0, bos_id=-1, eos_id=-1, pad_id=-1,
                                   user_defined_symbols=list(symbols), hard_vocab_limit=True, minloglevel=2,
                                   character_coverage=1.0)
    return buf.getvalue()


def model(encoder_width, seed):
    torch.manual_seed(seed)
    encoder = dict(model_type="parakeet_encoder", hidden_size=encoder_width, num_hidden_layers=2,
                   num_attention_heads=4, intermediate_size=128, conv_kernel_size=9, subsampling_conv_channels=16,
                   num_mel_bins=128, scale_input=False, initializer_range=0.2)
    decoder = dict(hidden_size=64, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=4, head_dim=16,
                   intermediate_size=128, max_position_embeddings=256, vocab_size=VOCAB, initializer_range=0.2,
                   pad_token_id=1, eos_token_id=2, bos_token_id=3)
    config = CanaryConfig(encoder_config=encoder, decoder_config=decoder, vocab_size=VOCAB, pad_token_id=1,
                          eos_token_id=2, bos_token_id=3, decoder_start_token_id=4, initializer_range=0.2)
    m = CanaryForConditionalGeneration(config).eval()
    with torch.no_grad():
        for layer in m.model.encoder.layers:
            layer.conv.norm.running_mean.normal_(0.0, 0.2)
            layer.conv.norm.running_var.uniform_(0.5, 1.5)
    state = dict(m.state_dict())
    if encoder_width != 64:
        proj = torch.nn.Linear(encoder_width, 64)
        torch.nn.init.normal_(proj.weight, std=0.2)
        state["model.encoder_decoder_proj.weight"] = proj.weight.detach()
        state["model.encoder_decoder_proj.bias"] = proj.bias.detach()
    return state, config.to_dict()


def main():
    torch.set_num_threads(2)
    os.makedirs(os.path.join(OUT, "canary_sp"), exist_ok=True)
    protos = {"single": train(EN + DE, VOCAB, SPECIAL), "en": train(EN, 60, SPECIAL), "de": train(DE, 40)}
    procs = {}
    for name, proto in protos.items():
        with open(os.path.join(OUT, "canary_sp", f"{name}.model"), "wb") as f:
            f.write(proto)
        procs[name] = spm.SentencePieceProcessor(model_proto=proto)

    state, config = model(64, 1)
    canary.convert(state, config, os.path.join(OUT, "canary_single.gguf"), [(None, procs["single"])],
                   languages=["en", "de"], pairs=["en>de", "de>en"], variant="canary-small")
    state, config = model(48, 2)
    canary.convert(state, config, os.path.join(OUT, "canary_joined.gguf"), [("en", procs["en"]), ("de", procs["de"])],
                   pairs=["en>de"], variant="canary-joined")
    print("wrote", OUT)


if __name__ == "__main__":
    main()
