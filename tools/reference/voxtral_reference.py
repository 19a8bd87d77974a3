"""Voxtral reference: a tiny model file converted from transformers' VoxtralForConditionalGeneration and
its outputs on espeak-ng speech.

    tools/reference/.venv/bin/python tools/reference/voxtral_reference.py

Writes, under speech/src/arch/voxtral/tests/golden/:
  voxtral.gguf            the class with random weights (encoder d 32, 2 layers, 4 heads, ffn 128, 16 mels,
                          100 positions; projector 4 frames a token; Llama decoder 64 wide, 2 layers, 4/2 heads,
                          head 16, intermediate 96, 8192 positions, its own output head), converted by
                          tools/convert/voxtral.py with the Whisper extractor's filterbank (2 s windows), and a
                          byte-level BPE vocabulary on the tekken expression with the control pieces
  voxtral_reference.gguf  for the inputs 1 sample, 2 s, 2 s + 1 sample and 7 s of the Parakeet tests'
                          speech: the extractor's log-mel of the audio padded to whole windows "mel.N"
                          [windows, 16, 200], "enc_out.N" and "proj_out.N" of every window, and for the
                          transcription layout (language "en") and the instruct layout ("Translate this to
                          German.") the prompt "prompt_t.N" / "prompt_i.N", the last-position prefill logits
                          "logits_t.N" / "logits_i.N", the first 16 greedy tokens "tokens_t.N" / "tokens_i.N",
                          the smallest gap between the two best logits over those steps "margin_t.N" /
                          "margin_i.N" [1], and their text as the key "text_t.N" / "text_i.N"

Everything runs in float64. The seed is the first from SEED on whose greedy steps the two best logits are
at least 1e-3 apart everywhere, so the tokens are decided.
"""

import math
import os
import sys
import wave

import numpy as np
import torch
from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers, trainers
from transformers import VoxtralConfig, VoxtralForConditionalGeneration, WhisperFeatureExtractor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import voxtral as converter  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "voxtral", "tests", "golden")
AUDIO = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
SEED = 20261217
STEPS = 16
MARGIN = 1e-3
TEKKEN = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|"
          r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}|"
          r" ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")
SPECIALS = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"]
CORPUS = ["the quick brown fox jumps over the lazy dog", "lang:en lang:de lang:fr",
          "Translate this to German.", "Translate this to English.", "a speech recogniser turns sound into text",
          "der schnelle braune Fuchs springt", "one two three four five six seven eight nine ten"] * 10
INSTRUCTION = "Translate this to German."
LANGUAGE = "en"
WINDOW = 32000


def vocabulary():
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(TEKKEN), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=420, min_frequency=2, special_tokens=SPECIALS,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(CORPUS, trainer)
    return tok


def speech():
    with wave.open(AUDIO) as f:
        pcm = np.frombuffer(f.readframes(f.getnframes()), dtype=np.int16)
    return pcm.astype(np.float32) / 32768.0


def inputs():
    """The four utterances; the C++ tests cut the same ones."""
    fox = speech()
    seven = np.concatenate([fox, np.zeros(8000, np.float32), fox])
    seven = np.concatenate([seven, np.zeros(112000 - len(seven), np.float32)])
    return [fox[24000:24001], fox[:WINDOW], fox[:WINDOW + 1], seven]


def log_mel(fe, audio):
    windows = max(1, math.ceil(len(audio) / WINDOW))
    padded = np.zeros(windows * WINDOW, np.float32)
    padded[:len(audio)] = audio
    mel = fe._np_extract_fbank_features(padded[None].astype(np.float64), "cpu")[0]  # [mels, frames]
    frames = fe.nb_max_frames
    return np.stack([mel[:, j * frames:(j + 1) * frames] for j in range(windows)])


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


def build(ids, seed):
    config = VoxtralConfig(
        audio_config=dict(model_type="voxtral_encoder", hidden_size=32, intermediate_size=128, num_hidden_layers=2,
                          num_attention_heads=4, num_mel_bins=16, max_source_positions=100),
        text_config=dict(model_type="llama", vocab_size=len(ids), hidden_size=64, intermediate_size=96,
                         num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2, head_dim=16,
                         max_position_embeddings=8192, rms_norm_eps=1e-5, rope_theta=10000.0,
                         tie_word_embeddings=False, bos_token_id=ids["<s>"], eos_token_id=ids["</s>"]),
        audio_token_id=ids["[AUDIO]"], projector_hidden_act="gelu")
    config._attn_implementation = "eager"
    config.text_config._attn_implementation = "eager"
    config.audio_config._attn_implementation = "eager"
    model = VoxtralForConditionalGeneration(config)
    randomise(model, torch.Generator().manual_seed(seed))
    return model.double().eval()


def prompts(tok, ids, n_audio):
    head = [ids["<s>"], ids["[INST]"], ids["[BEGIN_AUDIO]"]] + [ids["[AUDIO]"]] * n_audio
    transcription = head + [ids["[/INST]"]] + tok.encode("lang:" + LANGUAGE).ids + [ids["[TRANSCRIBE]"]]
    instruct = head + tok.encode(INSTRUCTION).ids + [ids["[/INST]"]]
    return transcription, instruct


def greedy(model, features, prompt):
    """The logits of the prompt's last position, then STEPS greedy tokens without a cache, with margins.
    Generated tokens enter as their embeddings, so one that happens to be the audio piece stays text."""
    out, margins, first = [], [], None
    embed = model.get_input_embeddings()
    with torch.no_grad():
        ids = torch.tensor([prompt])
        audio = model.model.get_audio_features(features).pooler_output
        x = embed(ids)
        mask = (ids == model.config.audio_token_id).unsqueeze(-1).expand_as(x)
        x = x.masked_scatter(mask, audio.to(x.dtype))
        for _ in range(STEPS):
            row = model(inputs_embeds=x, use_cache=False).logits[0, -1]
            if first is None:
                first = row.clone()
            top = torch.topk(row, 2).values
            margins.append(float(top[0] - top[1]))
            out.append(int(torch.argmax(row)))
            x = torch.cat([x, embed(torch.tensor([[out[-1]]]))], dim=1)
    return first, out, min(margins)


def main():
    torch.set_num_threads(2)
    os.makedirs(OUT, exist_ok=True)
    tok = vocabulary()
    ids = tok.get_vocab()
    fe = WhisperFeatureExtractor(feature_size=16, sampling_rate=16000, hop_length=160, chunk_length=2, n_fft=400)
    audio = inputs()
    mels = [log_mel(fe, a) for a in audio]
    for seed in range(SEED, SEED + 200):
        model = build(ids, seed)
        results, worst = [], float("inf")
        for mel in mels:
            features = torch.from_numpy(mel)
            n_audio = mel.shape[0] * 25
            t_prompt, i_prompt = prompts(tok, ids, n_audio)
            t = greedy(model, features, t_prompt)
            i = greedy(model, features, i_prompt)
            worst = min(worst, t[2], i[2])
            results.append((t_prompt, i_prompt, t, i))
        if worst >= MARGIN:
            break
        print("seed", seed, "margin", worst)
    else:
        raise SystemExit("no seed decides every greedy step")
    print("seed", seed, "min margin", worst, "vocab", len(ids))

    state = {k: v for k, v in model.state_dict().items()}
    converter.convert(state, model.config.to_dict(), os.path.join(OUT, "voxtral.gguf"), "f32", tokenizer=tok,
                      frontend=dict(sampling_rate=16000, hop_length=160, n_fft=400, chunk_length=2,
                                    n_samples=fe.n_samples, nb_max_frames=fe.nb_max_frames),
                      filterbank=fe.mel_filters, variant="voxtral-test")

    w = GoldenWriter(os.path.join(OUT, "voxtral_reference.gguf"), "voxtral")
    w.i32("voxtral.seed", seed)
    for n, (mel, (t_prompt, i_prompt, t, i)) in enumerate(zip(mels, results)):
        features = torch.from_numpy(mel)
        with torch.no_grad():
            enc = model.model.audio_tower(features).last_hidden_state  # [windows, 100, 32]
            proj = model.model.get_audio_features(features).pooler_output  # [windows * 25, 64]
        w.tensor(f"mel.{n}", mel)
        w.tensor(f"enc_out.{n}", enc)
        w.tensor(f"proj_out.{n}", proj)
        for tag, prompt, (logits, tokens, margin) in (("t", t_prompt, t), ("i", i_prompt, i)):
            w.tensor(f"prompt_{tag}.{n}", np.array(prompt, dtype=np.int32))
            w.tensor(f"logits_{tag}.{n}", logits)
            w.tensor(f"tokens_{tag}.{n}", np.array(tokens, dtype=np.int32))
            w.tensor(f"margin_{tag}.{n}", np.array([margin]))
            w.writer.add_string(f"text_{tag}.{n}", tok.decode(tokens, skip_special_tokens=False))
        print(n, "windows", mel.shape[0], "tokens", t[1], i[1])
    w.close()
    print("wrote", OUT)


if __name__ == "__main__":
    main()
