"""MOSS Transcribe-Diarize reference: a tiny model file converted from transformers'
MossTranscribeDiarizeForConditionalGeneration and its outputs on espeak-ng speech.

    tools/reference/.venv/bin/python tools/reference/moss_reference.py

Writes, under speech/src/arch/moss/tests/golden/:
  moss.gguf            the class with random weights (encoder 2 layers, 64 wide, 4 heads, ffn 128, 16 mels,
                       100 positions, so 2 s chunks; merge 4; Qwen3 decoder 2 layers, 64 wide, 4/2 heads,
                       head 16, intermediate 96, 4096 positions), converted by tools/convert/moss.py with the
                       extractor's filterbank, 12.5 audio tokens a second and a marker every 2 s, and a
                       byte-level BPE vocabulary with the chat and audio pieces and single-digit tokens
  moss_reference.gguf  for the inputs 1 sample, 2 s, 2 s + 1 sample and 5 s of the Parakeet tests' speech:
                       the extractor's log-mel of every chunk "mel.N" [chunks, 16, 200], the encoder output
                       "ln_post.N" [chunks, 100, 64], the adaptor output of get_audio_features "adaptor.N"
                       [T_enc, 64], the processor's prompt in our tokens "prompt.N", the last-position
                       logits "logits.N", the first 16 greedy tokens "tokens.N"; the processor's audio span
                       for T_enc 13 and 80 with markers every 1 and 2 s "span.T.E"; and for the transcript
                       "[0.00][S01]a[3.50][3.50][S02]b[6.00]" the processor's speaker segments
                       "segments" [n, 3] (start s, end s, speaker) with their texts "segment_text.K"

Everything runs in float64. The seed is the first from SEED on whose greedy steps the two best logits are
at least 1e-3 apart everywhere, so the tokens are decided.
"""

import json
import math
import os
import re
import sys
import wave

import numpy as np
import torch
from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers, trainers
from transformers import MossTranscribeDiarizeConfig, MossTranscribeDiarizeForConditionalGeneration
from transformers.models.moss_transcribe_diarize.feature_extraction_moss_transcribe_diarize import (
    MossTranscribeDiarizeFeatureExtractor)
from transformers.models.moss_transcribe_diarize.processing_moss_transcribe_diarize import (
    MossTranscribeDiarizeProcessor)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import moss as converter  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "moss", "tests", "golden")
AUDIO = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
SEED = 20261217
STEPS = 16
MARGIN = 1e-3
CHUNK = 32000
SPECIAL = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"]
QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+"
               r"|\s+(?!\S)|\s+")
TEXT = ["user", "assistant", converter.INSTRUCTION, "the quick brown fox jumps over the lazy dog",
        "[S01] hello there [S02] hi [0.00] [3.50] [12.25]", "Hotwords: Sonvera, MOSS",
        "one two three four five six seven eight nine ten 0 1 2 3 4 5 6 7 8 9"] * 30
TRANSCRIPT = "[0.00][S01]a[3.50][3.50][S02]b[6.00]"


def vocabulary():
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(QWEN2_SPLIT), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=500, special_tokens=SPECIAL,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(TEXT, trainer)
    return tok


def speech():
    with wave.open(AUDIO) as f:
        pcm = np.frombuffer(f.readframes(f.getnframes()), dtype=np.int16)
    return pcm.astype(np.float32) / 32768.0


def inputs():
    """The four utterances; the C++ tests cut the same ones."""
    fox = speech()
    five = np.concatenate([fox, np.zeros(8000, np.float32), fox])[:80000]
    five = np.concatenate([five, np.zeros(80000 - len(five), np.float32)])
    return [fox[24000:24001], fox[:CHUNK], fox[:CHUNK + 1], five]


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


def build(ids, seed):
    config = MossTranscribeDiarizeConfig(
        audio_config=dict(model_type="moss_transcribe_diarize_audio", num_mel_bins=16, num_hidden_layers=2,
                          num_attention_heads=4, intermediate_size=128, hidden_size=64, max_source_positions=100),
        text_config=dict(model_type="qwen3", vocab_size=len(ids), hidden_size=64, intermediate_size=96,
                         num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2, head_dim=16,
                         max_position_embeddings=4096, rms_norm_eps=1e-6, tie_word_embeddings=True,
                         rope_parameters={"rope_theta": 1000000.0, "rope_type": "default"},
                         eos_token_id=ids["<|im_end|>"]),
        audio_token_id=ids["<|audio_pad|>"], audio_merge_size=4, audio_chunk_size=CHUNK)
    config._attn_implementation = "eager"
    config.text_config._attn_implementation = "eager"
    config.audio_config._attn_implementation = "eager"
    model = MossTranscribeDiarizeForConditionalGeneration(config)
    randomise(model, torch.Generator().manual_seed(seed))
    model.tie_weights()
    return model.double().eval()


def processor(tok, every):
    """The processor's span and transcript methods on our vocabulary (they read only these fields)."""
    p = MossTranscribeDiarizeProcessor.__new__(MossTranscribeDiarizeProcessor)
    p.audio_token = "<|audio_pad|>"
    p.audio_tokens_per_second = converter.TOKENS_PER_SECOND
    p.audio_merge_size = 4
    p.time_marker_every_seconds = every
    # The pattern its constructor compiles.
    p._segment_pattern = re.compile(
        r"\[(?P<start>[^\[\]]+)\]\[S(?P<speaker>\d+)\](?P<content>.*?)\[(?P<end>[^\[\]]+)\]", re.DOTALL)
    return p


def span(tok, every, n_tokens):
    text = processor(tok, every).replace_audio_token({"num_audio_tokens": [n_tokens]}, 0)
    return tok.encode(text, add_special_tokens=False).ids


def features(fe, audio):
    """What the extractor's __call__ returns for one utterance; its own entry squeezes a single sample to
    a scalar, so the chunking and masks are done here and the features by its own float64 function."""
    chunks = max(1, -(-len(audio) // CHUNK))
    padded = np.zeros((chunks, CHUNK), np.float32)
    flat = padded.reshape(-1)
    flat[:len(audio)] = audio
    samples_mask = (np.arange(chunks * CHUNK) < len(audio)).reshape(chunks, CHUNK)
    mel = torch.from_numpy(fe._np_extract_fbank_features(padded.astype(np.float64), "cpu"))
    mask = torch.from_numpy(samples_mask[:, ::fe.hop_length].astype(np.int64))
    padding = torch.ones(1, len(audio), dtype=torch.long)
    return mel, mask, padding


def greedy(model, mel, mask, padding, prompt):
    """The logits of the prompt's last position, then STEPS greedy tokens without a cache, with margins.
    Generated tokens enter as their embeddings, so one that happens to be the audio piece stays text."""
    out, margins, first = [], [], None
    embed = model.get_input_embeddings()
    with torch.no_grad():
        ids = torch.tensor([prompt])
        audio = model.model.get_audio_features(mel, mask, padding_mask=padding).pooler_output
        x = embed(ids)
        spots = (ids == model.config.audio_token_id).unsqueeze(-1).expand_as(x)
        x = x.masked_scatter(spots, audio.to(x.dtype))
        for _ in range(STEPS):
            row = model(inputs_embeds=x, use_cache=False).logits[0, -1]
            if first is None:
                first = row.clone()
            top = torch.topk(row, 2).values
            margins.append(float(top[0] - top[1]))
            out.append(int(torch.argmax(row)))
            x = torch.cat([x, embed(torch.tensor([[out[-1]]]))], dim=1)
    return audio, first, out, min(margins)


def main():
    torch.set_num_threads(2)
    os.makedirs(OUT, exist_ok=True)
    tok = vocabulary()
    ids = tok.get_vocab()
    fe = MossTranscribeDiarizeFeatureExtractor(feature_size=16, sampling_rate=16000, hop_length=160, chunk_length=2,
                                               n_fft=400)
    prefix, head, tail, _ = converter.prompt_lists(tok)
    suffix = head + tok.encode(converter.INSTRUCTION, add_special_tokens=False).ids + tail
    feats = [features(fe, a) for a in inputs()]
    prompts = []
    for mel, mask, _ in feats:
        conv = (mask.sum(-1) - 1) // 2 + 1
        n_tokens = int(((conv + 3) // 4).sum())
        prompts.append(prefix + span(tok, converter.MARKER_EVERY, n_tokens) + suffix)
    for seed in range(SEED, SEED + 200):
        model = build(ids, seed)
        results, worst = [], float("inf")
        for (mel, mask, padding), prompt in zip(feats, prompts):
            r = greedy(model, mel, mask, padding, prompt)
            worst = min(worst, r[3])
            results.append(r)
        if worst >= MARGIN:
            break
        print("seed", seed, "margin", worst)
    else:
        raise SystemExit("no seed decides every greedy step")
    print("seed", seed, "min margin", worst, "vocab", len(ids))

    config = model.config.to_dict()
    state = dict(model.state_dict())
    converter.convert(state, config, os.path.join(OUT, "moss.gguf"), "f32", tokenizer=tok,
                      frontend=dict(sampling_rate=16000, hop_length=160, n_fft=400, chunk_length=2, n_samples=CHUNK,
                                    nb_max_frames=fe.nb_max_frames),
                      filterbank=fe.mel_filters, variant="moss-test")

    w = GoldenWriter(os.path.join(OUT, "moss_reference.gguf"), "moss")
    w.i32("moss.seed", seed)
    for n, ((mel, _, _), prompt, (audio, logits, tokens, _)) in enumerate(zip(feats, prompts, results)):
        with torch.no_grad():
            enc = model.model.audio_tower(mel).last_hidden_state
        w.tensor(f"mel.{n}", mel)
        w.tensor(f"ln_post.{n}", enc)
        w.tensor(f"adaptor.{n}", audio)
        w.tensor(f"prompt.{n}", np.array(prompt, dtype=np.int32))
        w.tensor(f"logits.{n}", logits)
        w.tensor(f"tokens.{n}", np.array(tokens, dtype=np.int32))
        print(n, "chunks", mel.shape[0], "T_enc", audio.shape[0], "prompt", len(prompt), "tokens", tokens)
    for every in (1, 2):
        for n_tokens in (13, 80):
            w.tensor(f"span.{n_tokens}.{every}", np.array(span(tok, every, n_tokens), dtype=np.int32))
    segments = processor(tok, 2).extract_speaker_dict(TRANSCRIPT)
    w.tensor("segments", np.array([[s["Start"], s["End"], s["Speaker"]] for s in segments], dtype=np.float32))
    for k, s in enumerate(segments):
        w.writer.add_string(f"segment_text.{k}", s["Content"])
    w.close()
    print("segments", json.dumps(segments))
    print("wrote", OUT)


if __name__ == "__main__":
    main()
