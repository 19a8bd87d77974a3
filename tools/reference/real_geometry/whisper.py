"""Whisper at the published geometries, against transformers' WhisperForConditionalGeneration.

    whisper.py [CASE ...]       # default: every case; writes <cache>/whisper/<case>/

Cases: `base` (the whole base model: 512 wide, 8 heads of 64, 6 + 6 layers, 80 mels, vocabulary 51865) and
`large-v3` (1280 wide, 20 heads of 64, 128 mels, vocabulary 51866, 2 + 2 of its 32 + 32 layers). The
vocabulary is the installed base model's tokenizer.json; large-v3's inserts <|yue|> after the 99 languages
as the released model does. Weights: transformers' own initialiser (std 0.02; the encoder's sinusoids as
the class makes them), with biases and norms drawn around their initial values so that they take part.

Per file type: WhisperFeatureExtractor's log-mel of 30 s of espeak-ng speech (numpy road as float64,
torch road as float32), the encoder output, the raw logits after the prompt
<|startoftranscript|><|en|><|transcribe|><|notimestamps|>, and 32 greedy tokens under transformers' own
suppression processors (no timestamps: only the suppress and begin-suppress lists apply), with their
top-two margins and their text's bytes (the library's run reports Whisper's text, not its ids, without
timestamps).
"""

import json
import sys
import tempfile
from pathlib import Path

import numpy as np
import torch
from transformers import WhisperConfig, WhisperFeatureExtractor, WhisperForConditionalGeneration
from transformers.generation.logits_process import (SuppressTokensAtBeginLogitsProcessor,
                                                    SuppressTokensLogitsProcessor)

import common

sys.path.insert(0, str(common.ROOT / "tools" / "convert"))
import whisper as converter  # noqa: E402

BASE_DIR = Path.home() / ".cache" / "sonvera" / "models" / "ct2" / "whisper-base"
SEED = 2026
STEPS = 32
SOT, EOT = 50258, 50257

CASES = {
    "base": dict(d_model=512, heads=8, ffn=2048, layers=(6, 6), mels=80, vocab=51865),
    "large-v3": dict(d_model=1280, heads=20, ffn=5120, layers=(2, 2), mels=128, vocab=51866),
}


def vocabulary(case, folder):
    """tokenizer.json and the suppress lists and language ids for the case's vocabulary."""
    tok = json.loads((BASE_DIR / "tokenizer.json").read_text())
    cfg = json.loads((BASE_DIR / "config.json").read_text())
    suppress, begin, langs = cfg["suppress_ids"], cfg["suppress_ids_begin"], cfg["lang_ids"]
    if CASES[case]["vocab"] == 51866:
        first_moved = 50358  # <|translate|> in base; large-v3 puts <|yue|> there
        move = lambda i: i + 1 if i >= first_moved else i  # noqa: E731
        for added in tok["added_tokens"]:
            added["id"] = move(added["id"])
        tok["added_tokens"].append({"id": first_moved, "content": "<|yue|>", "single_word": False, "lstrip": False,
                                    "rstrip": False, "normalized": False, "special": True})
        tok["added_tokens"].sort(key=lambda a: a["id"])
        suppress, begin = [move(i) for i in suppress], [move(i) for i in begin]
        langs = langs + [first_moved]
    path = Path(folder) / "tokenizer.json"
    path.write_text(json.dumps(tok))
    ids = {a["content"]: a["id"] for a in tok["added_tokens"]}
    return path, suppress, begin, sorted(langs), ids


def build(case):
    c = CASES[case]
    config = WhisperConfig(vocab_size=c["vocab"], num_mel_bins=c["mels"], d_model=c["d_model"],
                           encoder_layers=c["layers"][0], decoder_layers=c["layers"][1],
                           encoder_attention_heads=c["heads"], decoder_attention_heads=c["heads"],
                           encoder_ffn_dim=c["ffn"], decoder_ffn_dim=c["ffn"], max_source_positions=1500,
                           max_target_positions=448, decoder_start_token_id=SOT, eos_token_id=EOT,
                           pad_token_id=EOT, bos_token_id=EOT)
    torch.manual_seed(SEED)
    model = WhisperForConditionalGeneration(config).eval()
    g = torch.Generator().manual_seed(SEED + 1)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "layer_norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=g))
            elif name.endswith("bias"):
                p.copy_(config.init_std * torch.randn(p.shape, generator=g))
    model.proj_out.weight = model.model.decoder.embed_tokens.weight
    return model


def gguf_name(key):
    return None if key == "proj_out.weight" else converter.NAMES.target(key)


def features(audio, mels):
    fe = WhisperFeatureExtractor(feature_size=mels)
    wave = np.asarray(audio, dtype=np.float32)
    f64 = fe._np_extract_fbank_features(wave[None].astype(np.float64), "cpu")[0]
    f32 = fe._torch_extract_fbank_features(wave[None], "cpu")[0]
    assert f64.shape == (mels, 3000), f64.shape
    return f64, f32


def run(model, mel, prompt, processors, dtype):
    """Encoder output, the prompt's last logits and greedy tokens with their margins, in `dtype`."""
    model = model.to(dtype)
    with torch.no_grad():
        x = torch.from_numpy(np.asarray(mel, dtype=np.float64)).to(dtype)[None]
        enc = model.model.encoder(x).last_hidden_state
        dec = model.model.decoder
        ids = torch.tensor([prompt])
        out = dec(input_ids=ids, encoder_hidden_states=enc, use_cache=True)
        past = out.past_key_values
        first = model.proj_out(out.last_hidden_state)[0, -1]
        logits, tokens, margins = first.clone(), [], []
        for step in range(STEPS):
            scores = logits[None].clone()
            for p in processors:
                scores = p(ids, scores)
            top = torch.topk(scores[0].double(), 2).values
            token = int(torch.argmax(scores[0]))
            tokens.append(token)
            margins.append(float(top[0] - top[1]))
            if token == EOT:
                break
            ids = torch.cat([ids, torch.tensor([[token]])], dim=1)
            out = dec(input_ids=ids[:, -1:], encoder_hidden_states=enc, past_key_values=past, use_cache=True,
                      position_ids=torch.tensor([[ids.shape[1] - 1]]))
            past = out.past_key_values
            logits = model.proj_out(out.last_hidden_state)[0, -1]
    return {"encoder": enc[0].double().numpy(), "logits": first.double().numpy()}, tokens, margins


def generate(case, stamp):
    folder = common.cache_dir("whisper") / case
    folder.mkdir(parents=True, exist_ok=True)
    c = CASES[case]
    torch.set_num_threads(8)
    audio = common.speech(folder / "audio.wav", 30)
    with tempfile.TemporaryDirectory() as tmp:
        tokenizer, suppress, begin, langs, ids = vocabulary(case, tmp)
        raw = converter.Vocabulary(str(tokenizer), c["vocab"]).raw_pieces()
        model = build(case)
        state = {k: v.detach().float().numpy().copy() for k, v in model.state_dict().items()}
        desc = converter.describe(state, {"encoder": c["heads"], "decoder": c["heads"]}, *c["layers"],
                                  {"suppress_tokens": suppress, "begin_suppress_tokens": begin, "lang_ids": langs})
        converter.convert(state, desc, str(tokenizer), str(folder / "model"), ["f32", "f16", "q8_0"], "whisper",
                          False)
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    weights = common.stored_weights(model.state_dict(), files, gguf_name)
    prompt = [SOT, ids["<|en|>"], ids["<|transcribe|>"], ids["<|notimestamps|>"]]
    processors = [SuppressTokensLogitsProcessor(suppress), SuppressTokensAtBeginLogitsProcessor(begin, len(prompt))]

    f64, f32 = features(audio, c["mels"])
    golden = common.Golden(folder / "golden.gguf", f"whisper-{case}-real-geometry")
    golden.features(f64.T, f32.T)  # frame-major [3000, mels]
    for file_type in common.FILE_TYPES:
        model.load_state_dict(weights[file_type], strict=False)
        model.proj_out.weight = model.model.decoder.embed_tokens.weight
        ref, tokens, margins = run(model, f64, prompt, processors, torch.float64)
        low, _, _ = run(model, f64, prompt, processors, torch.float32)
        for name in ("encoder", "logits"):
            golden.quantity(file_type, name, ref[name], low[name])
        golden.tokens(file_type, tokens, margins, lambda t: raw[t] if t < EOT else b"")
        common.activation_norms(f"{case} {file_type}", features=f64, encoder=ref["encoder"], logits=ref["logits"])
    golden.writer.tensor("prompt", np.array(prompt, dtype=np.int32))
    golden.close()
    common.write_stamp(folder, stamp)


def main(argv):
    cases = argv or list(CASES)
    for case in cases:
        if case not in CASES:
            sys.exit(f"unknown case {case}; cases: {', '.join(CASES)}")
        stamp = common.digest([__file__, common.__file__, converter.__file__], f"{case} {SEED}")
        if common.is_fresh(common.cache_dir("whisper") / case, stamp):
            print(f"whisper {case}: cached")
            continue
        generate(case, stamp)
        print(f"whisper {case}: written")


if __name__ == "__main__":
    main(sys.argv[1:])
