"""Voxtral realtime reference: a tiny model file converted from transformers'
VoxtralRealtimeForConditionalGeneration and its outputs on espeak-ng speech.

    tools/reference/.venv/bin/python tools/reference/voxtral_realtime_reference.py

Writes, under speech/src/arch/voxtral_realtime/tests/golden/:
  voxtral_realtime.gguf            the class with random weights (encoder 2 layers, d 32, 4 heads of 16,
                                   ffn 64, 16 mels, window 8; projector 4 frames a token, 8 mel frames a
                                   token; decoder 2 layers, 64 wide, 4/2 heads of 16, intermediate 96, ada
                                   hidden 32, tied head), converted by tools/convert/voxtral_realtime.py
                                   with the extractor's filterbank, and a byte-level BPE vocabulary whose
                                   first 40 pieces are control tokens (streaming pad 32)
  voxtral_realtime_reference.gguf  for the 3 s clip ("short") at 30 and 6 delay tokens and the 40 s clip
                                   ("long") at 30: the clip padded as the library pads it (32 tokens of
                                   silence in front, the audio rounded up to whole tokens, delay + 11
                                   tokens behind), the extractor's log-mel "mel.C.D" [16, frames],
                                   "enc_out.C.D" and "proj_out.C.D" of the whole clip, the prompt
                                   "prompt.D" (BOS and 32 + D pads), its last-position logits
                                   "logits.C.D" and the greedy tokens "tokens.C.D"; "tokens.short.6.w48"
                                   is the same clip at delay 6 with the decoder's window set to 48

The tokens are `generate`'s (which stops one token before the last audio token) followed by the argmax
of a teacher-forced pass at the last audio token, the one more step the library takes; a run that ends in
end-of-sequence keeps it last. Everything runs in float64 on the extractor's float32 features. The seed is
the first from SEED on whose greedy steps the two best logits are at least MARGIN apart everywhere.
"""

import math
import os
import sys
import wave

import numpy as np
import torch
from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers, trainers
from transformers import (VoxtralRealtimeConfig, VoxtralRealtimeFeatureExtractor,
                          VoxtralRealtimeForConditionalGeneration)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import voxtral_realtime as converter  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "voxtral_realtime", "tests", "golden")
AUDIO = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
SEED = 20261217
MARGIN = 1e-3
LEFT_PAD = 32
HOP = 160
PER_TOK = 8
E = PER_TOK * HOP
PAD_ID = 32
TEKKEN = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|"
          r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}|"
          r" ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")
SPECIALS = ["<unk>", "<s>", "</s>"] + [f"[CONTROL_{i}]" for i in range(3, PAD_ID)] + ["[STREAMING_PAD]"] + \
    [f"[CONTROL_{i}]" for i in range(PAD_ID + 1, 40)]
CORPUS = ["the quick brown fox jumps over the lazy dog", "a speech recogniser turns sound into text",
          "one two three four five six seven eight nine ten", "streaming words arrive with a delay"] * 10
CASES = [("short", 30), ("short", 6), ("long", 30)]


def vocabulary():
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(TEKKEN), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=400, min_frequency=2, special_tokens=SPECIALS,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(CORPUS, trainer)
    return tok


def speech():
    with wave.open(AUDIO) as f:
        pcm = np.frombuffer(f.readframes(f.getnframes()), dtype=np.int16)
    return pcm.astype(np.float32) / 32768.0


def clips():
    """The 3 s and 40 s clips; the C++ tests cut the same ones."""
    fox = speech()
    gap = np.zeros(8000, np.float32)
    long = np.concatenate([np.concatenate([fox, gap])] * 12)[:640000]
    return {"short": fox[:48000], "long": long}


def padded(audio, delay):
    n_tok = math.ceil(len(audio) / E)
    out = np.zeros(E * (n_tok + LEFT_PAD + delay + 11), np.float32)
    out[LEFT_PAD * E:LEFT_PAD * E + len(audio)] = audio
    return out


def extractor():
    return VoxtralRealtimeFeatureExtractor(feature_size=16, sampling_rate=16000, hop_length=HOP, n_fft=400,
                                           win_length=400, global_log_mel_max=1.5)


def randomise(model, g):
    def uniform(t, lo, hi):
        t.copy_(torch.rand(t.shape, generator=g, dtype=t.dtype) * (hi - lo) + lo)

    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.ndim >= 2:
                a = min(0.2, math.sqrt(3.0 / p[0].numel())) * math.sqrt(3.0)
                uniform(p, -a, a)
            elif "norm" in name and name.endswith("weight"):
                uniform(p, 0.8, 1.2)
            else:
                uniform(p, -0.1, 0.1)


def config(ids, window):
    c = VoxtralRealtimeConfig(
        audio_config=dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4,
                          head_dim=16, num_mel_bins=16, sliding_window=8),
        text_config=dict(vocab_size=len(ids), hidden_size=64, intermediate_size=96, num_hidden_layers=2,
                         num_attention_heads=4, num_key_value_heads=2, head_dim=16, sliding_window=window,
                         bos_token_id=ids["<s>"], eos_token_id=ids["</s>"], pad_token_id=PAD_ID),
        downsample_factor=4, audio_length_per_tok=PER_TOK, default_num_delay_tokens=6)
    c._attn_implementation = "eager"
    c.text_config._attn_implementation = "eager"
    c.audio_config._attn_implementation = "eager"
    return c


def build(ids, seed, window=8192, state=None):
    model = VoxtralRealtimeForConditionalGeneration(config(ids, window))
    if state is None:
        randomise(model, torch.Generator().manual_seed(seed))
    else:
        model.load_state_dict(state)
    return model.double().eval()


def prompt(ids, delay):
    return [ids["<s>"]] + [PAD_ID] * (LEFT_PAD + delay)


def decode(model, mel, prompt_ids, delay, eos):
    """generate's tokens, the one more step, the prefill logits and the smallest top-two margin."""
    features = torch.from_numpy(mel)[None].double()
    ids = torch.tensor([prompt_ids])
    with torch.no_grad():
        out = model.generate(input_ids=ids, attention_mask=torch.ones_like(ids), input_features=features,
                             num_delay_tokens=delay, do_sample=False, pad_token_id=PAD_ID)
    tokens = out[0, len(prompt_ids):].tolist()
    n_audio = mel.shape[1] // PER_TOK
    seq = prompt_ids + tokens
    with torch.no_grad():
        if tokens and tokens[-1] == eos:
            logits = model(input_ids=torch.tensor([seq[:len(prompt_ids)]]), num_delay_tokens=delay,
                           input_features=features[:, :, :len(prompt_ids) * PER_TOK]).logits[0]
        else:
            assert len(seq) == n_audio, (len(seq), n_audio)
            logits = model(input_ids=torch.tensor([seq]), input_features=features,
                           num_delay_tokens=delay).logits[0]
    rows = logits[len(prompt_ids) - 1:]
    forced = rows.argmax(-1).tolist()
    if not tokens or tokens[-1] != eos:
        assert forced[:len(tokens)] == tokens, "generate differs from the teacher-forced greedy pass"
        tokens.append(forced[-1])
    top = torch.topk(rows, 2, dim=-1).values
    margin = float((top[:, 0] - top[:, 1]).min())
    return tokens, logits[len(prompt_ids) - 1].clone(), margin


def main():
    torch.set_num_threads(2)
    os.makedirs(OUT, exist_ok=True)
    tok = vocabulary()
    ids = tok.get_vocab()
    assert ids["[STREAMING_PAD]"] == PAD_ID
    eos = ids["</s>"]
    fe = extractor()
    audio = clips()
    mels = {}
    for name, delay in CASES:
        pcm = padded(audio[name], delay)
        mels[(name, delay)] = fe(pcm, sampling_rate=16000, return_tensors="np").input_features[0]
    for seed in range(SEED, SEED + 200):
        model = build(ids, seed)
        results, worst = {}, float("inf")
        for name, delay in CASES:
            r = decode(model, mels[(name, delay)], prompt(ids, delay), delay, eos)
            results[(name, delay)] = r
            worst = min(worst, r[2])
        windowed = build(ids, seed, window=48, state=model.state_dict())
        w48 = decode(windowed, mels[("short", 6)], prompt(ids, 6), 6, eos)
        worst = min(worst, w48[2])
        if worst >= MARGIN:
            break
        print("seed", seed, "margin", worst)
    else:
        raise SystemExit("no seed decides every greedy step")
    print("seed", seed, "min margin", worst, "vocab", len(ids))

    state = {k: v for k, v in model.state_dict().items()}
    converter.convert(state, model.config.to_dict(), os.path.join(OUT, "voxtral_realtime.gguf"), "f32",
                      tokenizer=tok, filterbank=fe.mel_filters, variant="voxtral-realtime-test")

    w = GoldenWriter(os.path.join(OUT, "voxtral_realtime_reference.gguf"), "voxtral_realtime")
    w.i32("voxtral_realtime.seed", seed)
    for delay in (30, 6):
        w.tensor(f"prompt.{delay}", np.array(prompt(ids, delay), dtype=np.int32))
    for (name, delay), (tokens, logits, _) in results.items():
        mel = mels[(name, delay)]
        features = torch.from_numpy(mel)[None].double()
        tag = f"{name}.{delay}"
        with torch.no_grad():
            audio_out = model.model.get_audio_features(features)
        if name == "short":
            w.tensor(f"mel.{tag}", mel)
            w.tensor(f"enc_out.{tag}", audio_out.last_hidden_state[0])
            w.tensor(f"proj_out.{tag}", audio_out.pooler_output[0])
        w.tensor(f"logits.{tag}", logits)
        w.tensor(f"tokens.{tag}", np.array(tokens, dtype=np.int32))
        print(tag, "frames", mel.shape[1], "tokens", len(tokens), tokens[:40])
    w.tensor("tokens.short.6.w48", np.array(w48[0], dtype=np.int32))
    print("w48", w48[0][:60])
    w.close()
    print("wrote", OUT)


if __name__ == "__main__":
    main()
