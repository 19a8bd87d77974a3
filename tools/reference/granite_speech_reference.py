"""Granite Speech reference: a tiny model file converted from transformers' Granite Speech classes and their
outputs on espeak-ng speech.

    tools/reference/.venv/bin/python tools/reference/granite_speech_reference.py

Writes, under speech/src/arch/granite/tests/golden/:
  granite.gguf            GraniteSpeechPlusForConditionalGeneration with random weights (encoder 4 blocks
                          32 wide, 2 heads, context 4, max_pos_emb 8, kernel 5, 16 mels, cat layers [1];
                          Q-Former 2 blocks 32 wide, window 15, rate 5; decoder 2 layers 64 wide, 4/2 heads,
                          multipliers 12, 1/128, 0.22, 8, head untied), converted by
                          tools/convert/granite_speech.py, with a byte-level BPE from `tokenizers`
  granite_reference.gguf  on the first 45,800 samples of the Parakeet tests' espeak-ng speech:
                          "features" (GraniteSpeechFeatureExtractor), "enc_out", "enc_out_nocat" (the base
                          GraniteSpeechCTCEncoder on the same weights), "enc_out_cat2" (cat layers [2] with
                          the captured layer cloned before the in-place self-conditioning), "proj_out",
                          "prefix" and "suffix" (the prompt ids `tokenizers` gives for the layout text),
                          "logits" (the prefill row and the first 8 steps, divided by logits_scaling as the
                          model file says), "logits_tied" (the prefill row with the head tied to the
                          embedding), "htk_filterbank" (torchaudio's melscale_fbanks with mel_scale "htk"), "tokens" (greedy, recomputed without a cache, at most 30) and "margins"

The model runs in float64.
"""

import math
import os
import sys

import numpy as np
import soundfile as sf
import torch
import torchaudio
from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers, trainers
from transformers import (GraniteSpeechCTCEncoder, GraniteSpeechEncoderConfig, GraniteSpeechFeatureExtractor,
                          GraniteSpeechPlusConfig, GraniteSpeechPlusForConditionalGeneration)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import granite_speech as converter  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "granite", "tests", "golden")
AUDIO = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
SAMPLES = 45800
SEED = 20261217
STEPS = 30
SPECIALS = ["<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"]
GRANITE = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+|"
           r"\s*[\r\n]+|\s+(?!\S)|\s+")
VARIANT = "granite-speech-4.1-2b-plus"
SYSTEM = ("Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. "
          "You are a helpful AI assistant")
TASK = " can you transcribe the speech into a written format?"
TEMPLATE = ("{%- for message in messages %}<|start_of_role|>{{ message['role'] }}<|end_of_role|>"
            "{{ message['content'] }}<|end_of_text|>\n{%- endfor %}"
            "{%- if add_generation_prompt %}<|start_of_role|>assistant<|end_of_role|>{%- endif %}")
CORPUS = [SYSTEM, TASK, "system user assistant", "the quick brown fox jumps over the lazy dog",
          "translate the speech to German. Keywords: alpha, beta", "hello world [T:45] [Speaker 1]: yes"] * 30
ENCODER = dict(input_dim=32, num_layers=4, hidden_dim=32, feedforward_mult=4, num_heads=2, dim_head=16, output_dim=16,
               context_size=4, max_pos_emb=8, dropout=0.0, conv_kernel_size=5, conv_expansion_factor=2)
PROJECTOR = dict(model_type="blip_2_qformer", hidden_size=32, num_hidden_layers=2, num_attention_heads=2,
                 intermediate_size=64, encoder_hidden_size=64, cross_attention_frequency=1, hidden_act="gelu",
                 layer_norm_eps=1e-12, attention_probs_dropout_prob=0.0, hidden_dropout_prob=0.0)


def tokenizer():
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(GRANITE), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=320, min_frequency=2, special_tokens=SPECIALS,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(CORPUS, trainer)
    return tok


def randomise(model, g):
    def uniform(t, lo, hi):
        t.copy_(torch.rand(t.shape, generator=g, dtype=t.dtype) * (hi - lo) + lo)

    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.ndim >= 2:
                a = min(0.3, math.sqrt(3.0 / p[0].numel())) * math.sqrt(3.0)
                uniform(p, -a, a)
            elif "norm" in name.lower() and name.endswith("weight"):
                uniform(p, 0.8, 1.2)
            else:
                uniform(p, -0.1, 0.1)
        uniform(model.model.projector.query, -1.0, 1.0)
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                uniform(b, -0.2, 0.2)
            elif name.endswith("running_var"):
                uniform(b, 0.5, 1.5)


def encoder_cat_cloned(encoder, features, cat):
    """The Plus encoder's loop with the captured layers cloned, so self-conditioning does not reach them."""
    h = encoder.input_linear(features)
    kept = [h.clone()] if 0 in cat else []
    for idx, layer in enumerate(encoder.layers, start=1):
        h = layer(h, attention_dists=encoder.attention_dists)
        if idx in cat:
            kept.append(h.clone())
        if idx == encoder.num_layers // 2:
            h = h + encoder.out_mid(torch.softmax(encoder.out(h), dim=-1))
    return torch.cat([*kept, h], dim=-1)


def build(convert):
    """The seeded model in float64 with its tokenizer and special ids; convert writes granite.gguf."""
    tok = tokenizer()
    vocab = tok.get_vocab()
    ids = {p: vocab[p] for p in SPECIALS}
    config = GraniteSpeechPlusConfig(
        encoder_config=dict(ENCODER, cat_hidden_layers=[1]), projector_config=PROJECTOR,
        text_config=dict(model_type="granite", vocab_size=len(vocab), hidden_size=64, intermediate_size=96,
                         num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
                         max_position_embeddings=4096, rms_norm_eps=1e-6, embedding_multiplier=12.0,
                         logits_scaling=8.0, attention_multiplier=1.0 / 128, residual_multiplier=0.22,
                         tie_word_embeddings=False, pad_token_id=ids["<|pad|>"], eos_token_id=ids["<|end_of_text|>"],
                         bos_token_id=ids["<|end_of_text|>"]),
        window_size=15, downsample_rate=5, has_lora_adapter=False, audio_token_index=ids["<|audio|>"],
        tie_word_embeddings=False)
    model = GraniteSpeechPlusForConditionalGeneration(config)
    for m in (model, model.model.language_model, model.model.projector.qformer):
        m.config._attn_implementation = "eager"
    randomise(model, torch.Generator().manual_seed(SEED))
    model.double().eval()
    if convert:
        converter.convert(model.state_dict(), config.to_dict(), os.path.join(OUT, "granite.gguf"), tok.to_str(),
                          "f32", TEMPLATE, VARIANT,
                          ("word_timestamps", "speaker_diarization", "vocabulary", "transcript_prefix"))
    return model, tok, ids


def prompt_texts():
    """The layout's text before and after the audio placeholders."""
    return (f"<|start_of_role|>system<|end_of_role|>{SYSTEM}<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>",
            f"{TASK}<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>")


def main():
    torch.set_num_threads(1)
    os.makedirs(OUT, exist_ok=True)
    model, tok, ids = build(convert=True)
    config = model.config
    vocab = tok.get_vocab()

    audio, rate = sf.read(AUDIO, dtype="float32")
    assert rate == 16000
    audio = audio[:SAMPLES]
    extractor = GraniteSpeechFeatureExtractor(n_mels=16)
    feats = extractor(torch.from_numpy(audio))["input_features"].double()  # [1, T, 32]
    text_cfg = config.text_config
    scale = text_cfg.logits_scaling
    with torch.no_grad():
        enc = model.model.encoder(feats).last_hidden_state
        base_cfg = GraniteSpeechEncoderConfig(**ENCODER)
        base = GraniteSpeechCTCEncoder(base_cfg).double().eval()
        base.load_state_dict(model.model.encoder.state_dict())
        enc_nocat = base(feats).last_hidden_state
        enc_cat2 = encoder_cat_cloned(model.model.encoder, feats, {2})
        proj = model.model.projector(enc)
        n_audio = proj.shape[1]

        prefix_text, suffix_text = prompt_texts()
        prefix = tok.encode(prefix_text).ids
        suffix = tok.encode(suffix_text).ids
        whole = tok.encode(prefix_text + "<|audio|>" * n_audio + suffix_text).ids
        assert whole == prefix + [ids["<|audio|>"]] * n_audio + suffix
        prompt = whole
        eos = ids["<|end_of_text|>"]
        out, rows, margins = [], [], []
        embed = model.model.language_model.embed_tokens.weight
        tied = None
        for _ in range(STEPS):
            hidden = model.model(input_ids=torch.tensor([prompt + out]), input_features=feats,
                                 use_cache=False).last_hidden_state[0, -1]
            raw = model.lm_head(hidden) / scale
            if tied is None:
                tied = (hidden @ embed.T) / scale
            top = torch.topk(raw, 2).values
            rows.append(raw.float().numpy())
            margins.append(float(top[0] - top[1]))
            nxt = int(torch.argmax(raw))
            if nxt == eos:
                break
            out.append(nxt)

    w = GoldenWriter(os.path.join(OUT, "granite_reference.gguf"), "granite")
    w.i32("samples", SAMPLES)
    w.tensor("features", feats[0].float())
    w.tensor("enc_out", enc[0].float())
    w.tensor("enc_out_nocat", enc_nocat[0].float())
    w.tensor("enc_out_cat2", enc_cat2[0].float())
    w.tensor("proj_out", proj[0].float())
    w.tensor("prefix", np.array(prefix, dtype=np.int32))
    w.tensor("suffix", np.array(suffix, dtype=np.int32))
    w.tensor("logits", np.stack(rows[:9]))
    w.tensor("logits_tied", tied.float())
    w.tensor("tokens", np.array(out if out else [-1], dtype=np.int32))
    w.tensor("margins", np.array(margins, dtype=np.float32))
    # The bank the front end builds for mel_norm "htk": [mels, bins] row-major.
    w.tensor("htk_filterbank", torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, 16, 16000, None, "htk").T)
    w.close()
    print("pieces", len(vocab), "T", feats.shape[1], "n_audio", n_audio, "prompt", len(prompt), "tokens", out,
          "min margin", min(margins))


if __name__ == "__main__":
    main()
