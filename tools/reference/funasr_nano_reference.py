"""FunASR-Nano reference: a tiny model file converted from transformers' FunAsrNanoForConditionalGeneration
and its outputs on fixed features, with the prompt ids of our chat prompt as `tokenizers` encodes them.

    tools/reference/.venv/bin/python tools/reference/funasr_nano_reference.py

Writes, under speech/src/arch/funasr_nano/tests/golden/:
  funasr_nano.gguf            the class with random weights (encoder 8 mels x 7, width 32, 4 heads, 64 wide
                              feed-forward, 3 + 2 layers, memory kernel 5, layer_norm_eps 1e-12; adaptor 32
                              wide, 4 heads, intermediate 8, projector 48, 2 layers; Qwen3 decoder 2 layers,
                              hidden 32, 4/2 heads, head_dim 8, intermediate 48, 1024 positions), converted by
                              tools/convert/funasr_nano.py, with a byte-level BPE vocabulary trained here
  funasr_nano_reference.gguf  "speech.samples" (the WAV), and for each case C: "features.C" (torchaudio's
                              Kaldi filter bank of the WAV's samples x 32768, Hz-linear banks, stacked 7 every
                              6 frames; random features for the short cases), the encoder output "encoder.C",
                              the adaptor output "adaptor.C", the prompt "prompt.C" (placeholders 0), its
                              prefix length "prefix.C", the last-position logits "logits.C", the logits
                              that choose the ninth token "step_logits.C", the first 32 greedy tokens
                              "tokens.C" (recomputed without a cache) with their top-two margins "margins.C". Case "speech_all" gives the decoder every adaptor column, spliced
                              over the class's own placeholder ids; the others give it the first ceil(T/8)
                              columns through inputs_embeds. "chat.K" holds the prompt ids of twelve prompt
                              variants K (hot words 0 or 2, itn 0/1/2, language or none) with 3 placeholders.

The model runs in float64. Weights are drawn at about 0.3 (the class initialises at 0.02); the seed is the
first from SEED on whose inputs every greedy step wins by more than 1e-3.
"""

import json
import math
import os
import sys

import numpy as np
import torch
from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers, trainers
from transformers import FunAsrNanoConfig, FunAsrNanoForConditionalGeneration

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import funasr_nano as converter  # noqa: E402
from frontend_goldens import fbank_reference, read_wav  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "funasr_nano", "tests", "golden")
SEED = 20261217
STEPS = 32
STEP_LOGITS = 8  # the logits that choose the ninth token, from the eighth cached step
AUDIO_PIECE = "<|object_ref_start|>"
SPECIAL = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", AUDIO_PIECE]
MELS, LFR_M, LFR_N = 8, 7, 6

# The prompt as our library writes it.
HEADER = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
FOOTER = "<|im_end|>\n<|im_start|>assistant\n"
HOT_PREFIX = ("请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n"
              "热词列表：[")
HOT_WORDS = ["Sonvera", "murmex"]
LANGUAGE = "英文"

TEXT = ["system", "user", "assistant", "You are a helpful assistant.", HOT_PREFIX, "语音转写成", "，不进行文本规整：",
        "the quick brown fox jumps over the lazy dog", "seven quick foxes jumped", "Sonvera, murmex", "中文 英文 日文",
        "one two three four five six seven eight nine ten"] * 30
# The pre-tokenizer split of Qwen2 vocabularies, as our tokenizer applies it.
QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+"
               r"|\s+(?!\S)|\s+")
AUDIO = dict(num_mel_bins=MELS, num_stacked_frames=LFR_M, hidden_size=32, num_attention_heads=4, intermediate_size=64,
             num_hidden_layers=5, num_timestamp_prediction_layers=2, fsmn_kernel_size=5, layer_norm_eps=1e-12,
             hidden_dropout=0.0, attention_dropout=0.0, max_position_embeddings=4096)
ADAPTOR = dict(hidden_size=32, num_attention_heads=4, intermediate_size=8, num_hidden_layers=2,
               projector_hidden_size=48, hidden_dropout=0.0, attention_dropout=0.0)
FRONT = dict(num_mels=MELS, frame_length=400, frame_shift=160, lfr_m=LFR_M, lfr_n=LFR_N, upscale_samples=True,
             apply_cmvn=False)


def vocabulary():
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(QWEN2_SPLIT), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=600, special_tokens=SPECIAL,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(TEXT, trainer)
    vocab = tok.get_vocab()
    pieces = [None] * len(vocab)
    for piece, index in vocab.items():
        pieces[index] = piece
    for needed in converter.CHAT_PIECES:
        if needed not in vocab:
            raise SystemExit(f"the vocabulary lacks {needed!r}")
    merges = [m if isinstance(m, str) else " ".join(m) for m in json.loads(tok.to_str())["model"]["merges"]]
    return tok, pieces, merges


def randomise(model, g):
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name == "lm_head.weight":
                continue  # tied
            if p.ndim >= 2:
                a = min(0.3, math.sqrt(3.0 / p[0].numel())) * math.sqrt(3.0)
                p.copy_((torch.rand(p.shape, generator=g, dtype=p.dtype) * 2 - 1) * a)
            elif "norm" in name and name.endswith("weight"):
                p.copy_(torch.rand(p.shape, generator=g, dtype=p.dtype) * 0.4 + 0.8)
            else:
                p.copy_((torch.rand(p.shape, generator=g, dtype=p.dtype) * 2 - 1) * 0.1)


def build(seed, n_pieces, ids):
    text = dict(model_type="qwen3", hidden_size=32, intermediate_size=48, num_hidden_layers=2, num_attention_heads=4,
                num_key_value_heads=2, head_dim=8, vocab_size=n_pieces, max_position_embeddings=1024,
                tie_word_embeddings=True, rms_norm_eps=1e-6)
    config = FunAsrNanoConfig(audio_config=dict(AUDIO, model_type="fun_asr_nano_encoder"), adaptor_config=ADAPTOR,
                              text_config=text, audio_token_id=ids[AUDIO_PIECE], eos_token_id=ids["<|im_end|>"],
                              pad_token_id=ids["<|endoftext|>"])
    model = FunAsrNanoForConditionalGeneration(config)
    model.config._attn_implementation = "eager"
    for sub in (model.config.audio_config, model.config.adaptor_config, model.config.text_config):
        sub._attn_implementation = "eager"
    randomise(model, torch.Generator().manual_seed(seed))
    model.tie_weights()
    return model.double().eval()


def user_text(hot_words, itn, language):
    text = HOT_PREFIX + ", ".join(hot_words) + "]\n" if hot_words else ""
    text += "语音转写成" + language if language else "语音转写"
    if itn != 2:
        text += "，不进行文本规整"
    return text + "："


def prompt_ids(tok, n_audio, placeholder, hot_words=(), itn=0, language=None):
    prefix = tok.encode(HEADER + user_text(hot_words, itn, language)).ids
    return prefix + [placeholder] * n_audio + tok.encode(FOOTER).ids, len(prefix)


def reference(model, tok, ids, feats, all_columns):
    t = feats.shape[0]
    features = torch.from_numpy(feats)[None].double()
    mask = torch.ones(1, t, dtype=torch.long)
    audio_id = ids[AUDIO_PIECE]
    with torch.no_grad():
        out = model.model.get_audio_features(features, mask, return_dict=True)
        encoder, adaptor = out.last_hidden_state[0], out.pooler_output
        n_audio = t if all_columns else (t - 1) // 8 + 1
        prompt, prefix = prompt_ids(tok, n_audio, audio_id)
        embed = model.get_input_embeddings()
        tokens, margins, first, step = [], [], None, None
        for _ in range(STEPS):
            ids_now = torch.tensor([prompt + tokens])
            if all_columns:
                logits = model(input_ids=ids_now, input_features=features, input_features_mask=mask,
                               use_cache=False).logits[0, -1]
            else:
                x = embed(ids_now).clone()
                x[0, prefix:prefix + n_audio] = adaptor[:n_audio]
                logits = model(inputs_embeds=x, use_cache=False).logits[0, -1]
            if first is None:
                first = logits.float().numpy()
            if len(tokens) == STEP_LOGITS:
                step = logits.float().numpy()
            top = torch.topk(logits, 2).values
            margins.append(float(top[0] - top[1]))
            tokens.append(int(torch.argmax(logits)))
    ours = [0 if i == audio_id and prefix <= k < prefix + n_audio else i for k, i in enumerate(prompt)]
    return dict(encoder=encoder.float(), adaptor=adaptor.float(), prompt=ours, prefix=prefix, logits=first,
                step_logits=step, tokens=tokens, margins=margins)


def main():
    torch.set_num_threads(2)
    os.makedirs(OUT, exist_ok=True)
    tok, pieces, merges = vocabulary()
    ids = {p: i for i, p in enumerate(pieces)}
    samples = read_wav("speech")
    speech = fbank_reference(samples, FRONT)
    rng = np.random.default_rng(SEED)
    cases = {"speech": (speech, False), "speech_all": (speech, True),
             "t9": (rng.uniform(-2.0, 12.0, size=(9, MELS * LFR_M)), False),
             "t1": (rng.uniform(-2.0, 12.0, size=(1, MELS * LFR_M)), False)}
    for seed in range(SEED, SEED + 80):
        model = build(seed, len(pieces), ids)
        results = {name: reference(model, tok, ids, f, every) for name, (f, every) in cases.items()}
        worst = min(min(r["margins"]) for r in results.values())
        print("seed", seed, "smallest margin", worst)
        if worst > 1e-3:
            break
    else:
        raise SystemExit("no seed gives margins above 1e-3")
    types = [3 if p in SPECIAL else 1 for p in pieces]
    config = model.config.to_dict()
    converter.convert(model.state_dict(), config, os.path.join(OUT, "funasr_nano.gguf"), "f32", pieces=pieces,
                      merges=merges, types=types, variant="fun-asr-nano-tiny",
                      frontend=dict(feature_size=MELS, num_frames_lfr=LFR_M, stride_lfr=LFR_N))
    w = GoldenWriter(os.path.join(OUT, "funasr_nano_reference.gguf"), "funasr_nano")
    w.tensor("speech.samples", samples.astype(np.float32))
    for name, (feats, _) in cases.items():
        r = results[name]
        w.tensor(f"features.{name}", feats)
        w.tensor(f"encoder.{name}", r["encoder"])
        w.tensor(f"adaptor.{name}", r["adaptor"])
        w.tensor(f"prompt.{name}", np.array(r["prompt"], dtype=np.int32))
        w.i32(f"prefix.{name}", r["prefix"])
        w.tensor(f"logits.{name}", r["logits"])
        w.tensor(f"step_logits.{name}", r["step_logits"])
        w.tensor(f"tokens.{name}", np.array(r["tokens"], dtype=np.int32))
        w.tensor(f"margins.{name}", np.array(r["margins"], dtype=np.float32))
        print(name, "frames", feats.shape[0], "tokens", r["tokens"][:8], "...")
    for words in (0, 2):
        for itn in (0, 1, 2):
            for language in (None, LANGUAGE):
                ids_k, prefix = prompt_ids(tok, 3, 0, HOT_WORDS[:words], itn, language)
                key = f"chat.w{words}.itn{itn}.{'lang' if language else 'none'}"
                w.tensor(key, np.array(ids_k, dtype=np.int32))
                w.i32(key + ".prefix", prefix)
    w.writer.add_string("chat.language", LANGUAGE)
    w.close()
    print("pieces", len(pieces), "wrote", OUT)


if __name__ == "__main__":
    main()
