"""Golden outputs of transformers' WhisperForConditionalGeneration for the Whisper tests.

    whisper_reference.py small            # random-init small model
    whisper_reference.py real BASE_DIR    # the real base model (a CTranslate2 folder from fetch-models)
    whisper_reference.py generate BASE_DIR TINY_EN_DIR   # greedy transcripts of both real models
    whisper_reference.py transcripts BASE_DIR TINY_EN_DIR  # the sentence table, for word error rates
    whisper_reference.py transcripts_q8_0 BASE_DIR  # the same table through the base model as our Q8_0 file
    whisper_reference.py longform BASE_DIR   # 60 s of speech and an initial prompt, segments and tokens
    whisper_reference.py q8_0 BASE_DIR       # the base model as our Q8_0 file and the CPU products compute it
    whisper_reference.py prefix BASE_DIR     # generate with a forced transcript prefix
    whisper_reference.py small_generate      # the small model taught to end, through generate

small: a seeded random model (d_model 32, 4 heads, 2 + 2 layers, ffn 64, 80 mels, 100 source positions,
32 target positions, 96 tokens), every weight, norm and bias random, converted by tools/convert/whisper.py
to speech/src/arch/whisper/tests/golden/small-F32.gguf; small_reference.gguf holds its outputs on one random
mel window: the encoder output, the cross keys and values, the prompt pass, the full decoder on one token
and 8 teacher-forced steps with the cache.

real: four espeak-ng sentences (en, de, fr, es) as WAV files, and per sentence the log-mel of
WhisperFeatureExtractor (first 300 frames), the encoder output (first 100 frames), the raw logits after
the prompt <|startoftranscript|><|xx|><|transcribe|><|notimestamps|>, the language detect_language picks
and the ids tokenizer.json gives the text, into base_reference.gguf. The model's weights come from our
CTranslate2 reader, so both sides run identical weights.
"""

import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import soundfile
import torch
from transformers import WhisperConfig, WhisperFeatureExtractor, WhisperForConditionalGeneration

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "convert"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import whisper  # noqa: E402
import whisper_ct2  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = ROOT / "speech" / "src" / "arch" / "whisper" / "tests" / "golden"
SENTENCES = {
    "en": "The quick brown fox jumps over the lazy dog.",
    "de": "Der schnelle braune Fuchs springt über den faulen Hund.",
    "fr": "Le renard brun rapide saute par-dessus le chien paresseux.",
    "es": "El rápido zorro marrón salta sobre el perro perezoso.",
}
torch.set_num_threads(2)


def small_tokenizer(path):
    """96 ids: 80 byte-level pieces, then the special and timestamp pieces."""
    decoder = whisper._byte_decoder()
    chars = [c for c, b in sorted(decoder.items(), key=lambda kv: kv[1]) if 0x21 <= b <= 0x7E][:80]
    vocab = {c: i for i, c in enumerate(chars)}
    specials = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>", "<|transcribe|>",
                "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]
    specials += [f"<|{i * 0.02:.2f}|>" for i in range(6)]
    added = [{"id": 80 + i, "content": s, "special": True} for i, s in enumerate(specials)]
    tok = {"model": {"type": "BPE", "vocab": vocab, "merges": []}, "added_tokens": added}
    Path(path).write_text(json.dumps(tok))
    return {s: 80 + i for i, s in enumerate(specials)}


def randomise(model, generator):
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "layer_norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.2 * torch.randn(p.shape, generator=generator))
            else:
                p.copy_(0.2 * torch.randn(p.shape, generator=generator))
        model.proj_out.weight = model.model.decoder.embed_tokens.weight


def to_numpy_state(model):
    return {k: v.detach().float().numpy().copy() for k, v in model.state_dict().items()}


def check_frontend_tables():
    """The converter's filterbank and window against librosa and scipy."""
    import librosa
    import scipy.signal
    for mels in (80, 128):
        diff = np.abs(whisper.slaney_filterbank(mels) - librosa.filters.mel(sr=16000, n_fft=400, n_mels=mels)).max()
        assert diff <= 1e-6, f"filterbank of {mels} differs from librosa by {diff}"
    assert np.abs(whisper.hann_periodic() - scipy.signal.get_window("hann", 400)).max() <= 1e-7


def small():
    check_frontend_tables()
    OUT.mkdir(parents=True, exist_ok=True)
    g = torch.Generator().manual_seed(45)
    with tempfile.TemporaryDirectory() as tmp:
        ids = small_tokenizer(Path(tmp) / "tokenizer.json")
        config = WhisperConfig(vocab_size=96, num_mel_bins=80, d_model=32, encoder_layers=2, decoder_layers=2,
                               encoder_attention_heads=4, decoder_attention_heads=4, encoder_ffn_dim=64,
                               decoder_ffn_dim=64, max_source_positions=100, max_target_positions=32,
                               decoder_start_token_id=ids["<|startoftranscript|>"], eos_token_id=80,
                               pad_token_id=80, bos_token_id=80)
        model = WhisperForConditionalGeneration(config).eval()
        randomise(model, g)
        state = to_numpy_state(model)
        desc = whisper.describe(state, {"encoder": 4, "decoder": 4}, 2, 2,
                                {"suppress_tokens": [1, 2], "begin_suppress_tokens": [80], "lang_ids": []})
        whisper.convert(state, desc, str(Path(tmp) / "tokenizer.json"), str(OUT / "small"), ["f32"], "whisper",
                        False)

    mel = torch.randn(1, 80, 200, generator=g)
    prompt = [ids["<|startoftranscript|>"], ids["<|en|>"], ids["<|transcribe|>"], ids["<|notimestamps|>"]]
    steps = torch.randint(0, 80, (8,), generator=g).tolist()
    with torch.no_grad():
        enc = model.model.encoder(mel).last_hidden_state  # [1, 100, 32]
        dec = model.model.decoder
        cross_k = [layer.encoder_attn.k_proj(enc)[0] for layer in dec.layers]
        cross_v = [layer.encoder_attn.v_proj(enc)[0] for layer in dec.layers]

        def logits(tokens, past=None, start=0):
            out = dec(input_ids=torch.tensor([tokens]), encoder_hidden_states=enc, past_key_values=past,
                      use_cache=True, position_ids=torch.arange(start, start + len(tokens))[None])
            return model.proj_out(out.last_hidden_state)[0], out.past_key_values

        prompt_logits, past = logits(prompt)
        one, _ = logits(prompt[:1])
        step_logits = []
        for i, t in enumerate(steps):
            lg, past = logits([t], past, len(prompt) + i)
            step_logits.append(lg[0])
    w = GoldenWriter(str(OUT / "small_reference.gguf"), "whisper-small-random")
    w.tensor("mel", mel[0].T.contiguous())  # [200 frames, 80]: frame-major
    w.tensor("enc.final", enc[0])
    for i in range(2):
        w.tensor(f"cross_k.{i}", cross_k[i])
        w.tensor(f"cross_v.{i}", cross_v[i])
    w.tensor("prompt", np.array(prompt, dtype=np.int32))
    w.tensor("prompt.logprobs", torch.log_softmax(prompt_logits, -1))
    w.tensor("one.logprobs", torch.log_softmax(one, -1))
    w.tensor("steps", np.array(steps, dtype=np.int32))
    w.tensor("steps.logits", torch.stack(step_logits))
    w.close()


# espeak-ng voice per language, the language's own voice where absent. The base model does not recognise
# the default French voice (transformers makes up text, above 100 % word errors, and takes most sentences
# for Thai or Japanese); with the male2 variant it recognises part of it.
VOICES = {"fr": "fr+m2"}


def speak(lang, text, path):
    with tempfile.TemporaryDirectory() as tmp:
        raw = Path(tmp) / "espeak.wav"
        subprocess.run(["espeak-ng", "-v", VOICES.get(lang, lang), "-s", "150", "-w", str(raw), text], check=True,
                       timeout=60)
        subprocess.run(["sox", "-D", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(path), "pad", "0.3", "0.3"],
                       check=True, timeout=60)


def load_base(base_dir):
    """The CTranslate2 base model in transformers, read by our reader (tools/convert/whisper_ct2.py)."""
    return whisper_ct2.transformers_model(str(base_dir))


def real(base_dir):
    from tokenizers import Tokenizer
    OUT.mkdir(parents=True, exist_ok=True)
    model = load_base(base_dir)
    tok = Tokenizer.from_file(str(Path(base_dir) / "tokenizer.json"))
    fe = WhisperFeatureExtractor(feature_size=80)
    w = GoldenWriter(str(OUT / "base_reference.gguf"), "whisper-base")
    for lang, text in SENTENCES.items():
        wav = OUT / f"{lang}.wav"
        speak(lang, text, wav)
        audio, rate = soundfile.read(wav, dtype="int16")
        samples = audio.astype(np.float32) / 32768.0
        feats = fe(samples, sampling_rate=16000, return_tensors="pt").input_features  # [1, 80, 3000]
        prompt = [50258, tok.token_to_id(f"<|{lang}|>"), 50359, 50363]
        with torch.no_grad():
            enc = model.model.encoder(feats).last_hidden_state
            out = model.model.decoder(input_ids=torch.tensor([prompt]), encoder_hidden_states=enc)
            logits = model.proj_out(out.last_hidden_state)[0, -1]
            detected = model.detect_language(input_features=feats)
        w.tensor(f"{lang}.mel", feats[0, :, :300].T.contiguous())  # [300 frames, 80]
        w.tensor(f"{lang}.enc", enc[0, :100])
        w.tensor(f"{lang}.logits", logits)
        w.tensor(f"{lang}.prompt", np.array(prompt, dtype=np.int32))
        w.tensor(f"{lang}.detected", np.array([int(detected.reshape(-1)[0])], dtype=np.int32))
        w.tensor(f"{lang}.ids", np.array(tok.encode(" " + text, add_special_tokens=False).ids, dtype=np.int32))
        print(lang, "detected", tok.id_to_token(int(detected.reshape(-1)[0])), "argmax", int(logits.argmax()))
    w.close()


def q8_0_round(x, activation):
    """One 32-value block quantised and read back as a Q8_0 row. Weights follow the converter (codes from
    max/127, halves away from zero); activations follow the CPU product's own quantiser (codes from
    127/max, halves to even). Both keep the scale in F16."""
    b = x.reshape(-1, 32)
    amax = b.abs().amax(dim=1, keepdim=True)
    d = amax / 127.0
    if activation:
        q = torch.round(b * torch.where(amax != 0, 127.0 / amax, torch.zeros_like(amax)))
    else:
        y = b * torch.where(d != 0, 1.0 / d, torch.zeros_like(d))
        q = torch.sign(y) * torch.floor(y.abs() + 0.5)
    return (q * d.half().float()).reshape(x.shape)


def quantised_like_our_file(model):
    """The model as whisper-base-Q8_0.gguf holds it and the CPU back end multiplies it: every weight the
    converter stores as Q8_0 rounded so, the activations entering those products quantised per 32 values,
    the convolutions' weights and inputs in F16."""
    with torch.no_grad():
        for name, param in model.named_parameters():
            try:
                target = whisper.NAMES.target(name)
            except KeyError:  # the tied head: the token embedding's rows
                continue
            if target is None:
                continue
            kind = whisper.storage_type(target, param.detach().numpy(), "q8_0")
            if kind == whisper.gw.GGML_Q8_0:
                param.copy_(q8_0_round(param, activation=False))
            elif kind == whisper.gw.GGML_F16:
                param.copy_(param.half().float())
    for name, module in model.named_modules():
        if isinstance(module, torch.nn.Linear) and module.weight.shape[1] % 32 == 0:
            module.register_forward_pre_hook(lambda m, inp: (q8_0_round(inp[0], activation=True),))
        elif isinstance(module, torch.nn.Conv1d):
            module.register_forward_pre_hook(lambda m, inp: (inp[0].half().float(),))
    return model


def q8_0(base_dir):
    """The WAVs written by `real` through the quantised model: the encoder output (first 100 frames) and the
    first-step logits after the same prompt, into base_q8_0_reference.gguf. Against it our Q8_0 file shows
    what it computes beyond the quantisation that the file itself carries."""
    model = quantised_like_our_file(load_base(base_dir))
    fe = WhisperFeatureExtractor(feature_size=80)
    reference = GoldenWriter(str(OUT / "base_q8_0_reference.gguf"), "whisper-base-q8_0")
    from gguf import GGUFReader
    prompts = {t.name: t.data for t in GGUFReader(str(OUT / "base_reference.gguf")).tensors}
    for lang in SENTENCES:
        audio, _ = soundfile.read(OUT / f"{lang}.wav", dtype="int16")
        feats = fe(audio.astype(np.float32) / 32768.0, sampling_rate=16000, return_tensors="pt").input_features
        prompt = [int(t) for t in prompts[f"{lang}.prompt"]]
        with torch.no_grad():
            enc = model.model.encoder(feats).last_hidden_state
            out = model.model.decoder(input_ids=torch.tensor([prompt]), encoder_hidden_states=enc)
            logits = model.proj_out(out.last_hidden_state)[0, -1]
            # The quantised products make the model chaotic: an input change of one part in 10^7 moves
            # the encoder output by about 1e-2 (activations cross rounding boundaries). Another correct
            # implementation, summing in another order, lands that far away.
            noise = 1 + 1e-7 * torch.randn(feats.shape, generator=torch.Generator().manual_seed(0))
            moved = model.model.encoder(feats * noise).last_hidden_state[0, :100]
        reference.tensor(f"{lang}.enc", enc[0, :100])
        reference.tensor(f"{lang}.logits", logits)
        top = torch.topk(logits, 2).values
        change = (moved - enc[0, :100]).pow(2).mean().sqrt() / enc[0, :100].pow(2).mean().sqrt()
        print(lang, "argmax", int(logits.argmax()), "top-two margin %.3f" % float(top[0] - top[1]),
              "encoder change for 1e-7 input noise %.2e" % float(change), flush=True)
    reference.close()


GENERATE_CASES = [
    # (model, sentence, language given, timestamps)
    ("base", "en", "en", False),
    ("base", "de", None, False),
    ("base", "fr", "fr", False),
    ("base", "en", "en", True),
    ("tiny", "en", None, False),
    ("tiny", "en", None, True),
]


def generate(base_dir, tiny_dir):
    """Greedy generate (no temperature fallback) on the WAVs written by `real`: the tokens after the
    decoder prompt, end-of-text excluded, into generate_reference.gguf as MODEL.LANG.GIVEN.TS."""
    models = {"base": load_base(base_dir), "tiny": load_base(tiny_dir)}
    # The English-only vocabulary still holds the language and task pieces, and the package's config lists
    # language ids; with them (even empty) generate puts a language slot (id 0) into tiny.en's prompt.
    tiny_gen = models["tiny"].generation_config
    tiny_gen.is_multilingual = False
    for name in ("lang_to_id", "task_to_id"):
        if hasattr(tiny_gen, name):
            delattr(tiny_gen, name)
    fe = WhisperFeatureExtractor(feature_size=80)
    w = GoldenWriter(str(OUT / "generate_reference.gguf"), "whisper-generate")
    for name, lang, given, ts in GENERATE_CASES:
        audio, _ = soundfile.read(OUT / f"{lang}.wav", dtype="int16")
        feats = fe(audio.astype(np.float32) / 32768.0, sampling_rate=16000, return_tensors="pt").input_features
        kwargs = {"language": given} if given else {}
        if name == "base":
            kwargs["task"] = "transcribe"
        with torch.no_grad():
            out = models[name].generate(feats, do_sample=False, num_beams=1, return_timestamps=ts, **kwargs)
        seq = [int(t) for t in out.reshape(-1)]
        gen = models[name].generation_config
        while seq and seq[0] >= 50257 and not (ts and seq[0] > gen.no_timestamps_token_id):
            seq.pop(0)
        while seq and seq[-1] == 50256 + (0 if name == "tiny" else 1):
            seq.pop()
        key = f"{name}.{lang}.{'given' if given else 'none'}.{'ts' if ts else 'nots'}"
        w.tensor(key, np.array(seq, dtype=np.int32))
        print(key, [int(t) for t in out.reshape(-1)], flush=True)
    w.close()


def speak_samples(lang, text):
    """The speech the C++ tests make for one sentence: espeak-ng at 150 words a minute in the voice of
    VOICES, 0.3 s of silence on both sides, 16 kHz 16-bit without dither."""
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "speech.wav"
        speak(lang, text, path)
        audio, _ = soundfile.read(path, dtype="int16")
    return audio.astype(np.float32) / 32768.0


def greedy_text(model, tok, samples, **kwargs):
    fe = WhisperFeatureExtractor(feature_size=80)
    feats = fe(samples, sampling_rate=16000, return_tensors="pt").input_features
    with torch.no_grad():
        out = model.generate(feats, do_sample=False, num_beams=1, temperature=0.0, **kwargs)
    return tok.decode([int(t) for t in out.reshape(-1) if int(t) < 50257]).strip()


def transcripts(base_dir, tiny_dir):
    """transformers' greedy transcripts (no fallback, language given, no timestamps) of the sentence table
    transcript_sentences.json, and the language its detect_language picks for each sentence, into
    transcript_reference.json: the C++ test scores both against the text."""
    from tokenizers import Tokenizer
    sentences = json.loads((OUT / "transcript_sentences.json").read_text())
    out = {"base": {}, "tiny.en": {}}
    base = load_base(base_dir)
    tiny = load_base(tiny_dir)
    tiny_gen = tiny.generation_config
    tiny_gen.is_multilingual = False
    for name in ("lang_to_id", "task_to_id"):
        if hasattr(tiny_gen, name):
            delattr(tiny_gen, name)
    base_tok = Tokenizer.from_file(str(Path(base_dir) / "tokenizer.json"))
    tiny_tok = Tokenizer.from_file(str(Path(tiny_dir) / "tokenizer.json"))
    fe = WhisperFeatureExtractor(feature_size=80)
    out["base.detected"] = {}
    for lang, texts in sentences.items():
        out["base"][lang] = []
        out["base.detected"][lang] = []
        for text in texts:
            samples = speak_samples(lang, text)
            out["base"][lang].append(greedy_text(base, base_tok, samples, language=lang, task="transcribe"))
            feats = fe(samples, sampling_rate=16000, return_tensors="pt").input_features
            with torch.no_grad():
                detected = int(base.detect_language(input_features=feats).reshape(-1)[0])
            out["base.detected"][lang].append(base_tok.id_to_token(detected)[2:-2])
            if lang == "en":
                out["tiny.en"].setdefault("en", []).append(greedy_text(tiny, tiny_tok, samples))
            print(lang, out["base"][lang][-1], flush=True)
    (OUT / "transcript_reference.json").write_text(json.dumps(out, ensure_ascii=False, indent=1) + "\n")


def transcripts_q8_0(base_dir):
    """The base model's greedy transcripts of the sentence table computed as our Q8_0 file holds it, added to
    transcript_reference.json as "base.q8_0": the quantised model is chaotic enough that a float reference
    decides its near ties otherwise."""
    from tokenizers import Tokenizer
    sentences = json.loads((OUT / "transcript_sentences.json").read_text())
    path = OUT / "transcript_reference.json"
    out = json.loads(path.read_text())
    model = quantised_like_our_file(load_base(base_dir))
    tok = Tokenizer.from_file(str(Path(base_dir) / "tokenizer.json"))
    out["base.q8_0"] = {}
    for lang, texts in sentences.items():
        out["base.q8_0"][lang] = []
        for text in texts:
            out["base.q8_0"][lang].append(greedy_text(model, tok, speak_samples(lang, text), language=lang,
                                                      task="transcribe"))
            print(lang, out["base.q8_0"][lang][-1], flush=True)
    path.write_text(json.dumps(out, ensure_ascii=False, indent=1) + "\n")


LONGFORM_PROMPT = "Stella, Edinburgh, Armstrong."


def longform(base_dir):
    """60 s of English speech (the sentence table read twice, cut at 60 s) through generate's long-form
    road (timestamps, greedy, no fallback), and one sentence with an initial prompt, into
    longform_reference.gguf: the segments' start and end times in ms and their tokens."""
    from tokenizers import Tokenizer
    sentences = json.loads((OUT / "transcript_sentences.json").read_text())["en"]
    model = load_base(base_dir)
    tok = Tokenizer.from_file(str(Path(base_dir) / "tokenizer.json"))
    fe = WhisperFeatureExtractor(feature_size=80)
    pieces = [speak_samples("en", t) for t in sentences + sentences]
    samples = np.concatenate(pieces)[:60 * 16000]
    w = GoldenWriter(str(OUT / "longform_reference.gguf"), "whisper-longform")
    inputs = fe(samples, sampling_rate=16000, return_tensors="pt", truncation=False, padding="longest",
                return_attention_mask=True)
    with torch.no_grad():
        out = model.generate(inputs.input_features, attention_mask=inputs.attention_mask, do_sample=False,
                             num_beams=1, temperature=0.0, return_timestamps=True, language="en",
                             task="transcribe", return_segments=True)
    times, tokens = [], []
    for seg in out["segments"][0]:
        times += [int(round(float(seg["start"]) * 1000)), int(round(float(seg["end"]) * 1000))]
        ids = [int(t) for t in seg["tokens"] if int(t) < 50257]
        tokens.append(ids)
        print(times[-2:], tok.decode(ids), flush=True)
    w.tensor("long.times", np.array(times, dtype=np.int32))
    w.tensor("long.text_tokens", np.array([t for ids in tokens for t in ids], dtype=np.int32))
    w.tensor("long.lengths", np.array([len(ids) for ids in tokens], dtype=np.int32))

    samples = speak_samples("en", sentences[2])
    prompt_ids = torch.tensor([50361] + tok.encode(" " + LONGFORM_PROMPT, add_special_tokens=False).ids)
    feats = fe(samples, sampling_rate=16000, return_tensors="pt").input_features
    with torch.no_grad():
        out = model.generate(feats, do_sample=False, num_beams=1, temperature=0.0, language="en",
                             task="transcribe", prompt_ids=prompt_ids)
    seq = [int(t) for t in out.reshape(-1)]
    # Whatever of the prompt generate returns ends with its last special token: keep what follows it.
    specials = [i for i, t in enumerate(seq) if 50257 <= t <= 50363]
    text = [t for t in seq[specials[-1] + 1 if specials else 0:] if t < 50257]
    print("prompted:", tok.decode(text), flush=True)
    w.tensor("prompted.text_tokens", np.array(text, dtype=np.int32))
    w.close()


PREFIX_CASES = [("en", "The quick"), ("de", "Der schnelle braune")]


def prefix(base_dir):
    """A transcript prefix on the real base model: generate (greedy, no fallback) with its decoder input
    forced to <|startoftranscript|><|xx|><|transcribe|><|notimestamps|> and the prefix's ids, on the WAVs
    written by `real`, into prefix_reference.gguf as LANG.prefix (the forced ids after the four specials) and
    LANG.tokens (what generate adds after them, end-of-text excluded)."""
    from tokenizers import Tokenizer
    model = load_base(base_dir)
    tok = Tokenizer.from_file(str(Path(base_dir) / "tokenizer.json"))
    fe = WhisperFeatureExtractor(feature_size=80)
    w = GoldenWriter(str(OUT / "prefix_reference.gguf"), "whisper-prefix")
    for lang, text in PREFIX_CASES:
        audio, _ = soundfile.read(OUT / f"{lang}.wav", dtype="int16")
        feats = fe(audio.astype(np.float32) / 32768.0, sampling_rate=16000, return_tensors="pt").input_features
        ids = tok.encode(" " + text, add_special_tokens=False).ids
        forced = [50258, tok.token_to_id(f"<|{lang}|>"), 50359, 50363] + ids
        with torch.no_grad():
            out = model.generate(feats, decoder_input_ids=torch.tensor([forced]), do_sample=False, num_beams=1,
                                 temperature=0.0, return_timestamps=False)
        seq = [int(t) for t in out.reshape(-1)]
        # generate returns what follows its decoder input; drop the forced ids should it echo them.
        if seq[:len(forced)] == forced:
            seq = seq[len(forced):]
        while seq and seq[-1] == 50257:
            seq.pop()
        w.tensor(f"{lang}.prefix", np.array(ids, dtype=np.int32))
        w.tensor(f"{lang}.tokens", np.array(seq, dtype=np.int32))
        print(lang, [int(t) for t in out.reshape(-1)], repr(tok.decode(seq)), flush=True)
    w.close()


SMALL_END_AT = 8  # decoder positions from which the small model's decodes end


def small_generate_model(convert):
    """The model of small_generate() with its generation config; convert writes small_generate-F32.gguf."""
    g = torch.Generator().manual_seed(45)
    with tempfile.TemporaryDirectory() as tmp:
        ids = small_tokenizer(Path(tmp) / "tokenizer.json")
        config = WhisperConfig(vocab_size=96, num_mel_bins=80, d_model=32, encoder_layers=2, decoder_layers=2,
                               encoder_attention_heads=4, decoder_attention_heads=4, encoder_ffn_dim=64,
                               decoder_ffn_dim=64, max_source_positions=100, max_target_positions=32,
                               decoder_start_token_id=ids["<|startoftranscript|>"], eos_token_id=80,
                               pad_token_id=80, bos_token_id=80)
        model = WhisperForConditionalGeneration(config).eval()
        randomise(model, g)
        with torch.no_grad():
            dec = model.model.decoder
            eot = dec.embed_tokens.weight[ids["<|endoftext|>"]].clone()
            dec.embed_positions.weight[SMALL_END_AT:] = 50.0 * eot
            dec.layer_norm.weight.fill_(1.0)
            dec.layer_norm.bias.zero_()
        state = to_numpy_state(model)
        desc = whisper.describe(state, {"encoder": 4, "decoder": 4}, 2, 2,
                                {"suppress_tokens": [1, 2], "begin_suppress_tokens": [80], "lang_ids": []})
        if convert:
            whisper.convert(state, desc, str(Path(tmp) / "tokenizer.json"), str(OUT / "small_generate"), ["f32"],
                            "whisper", False)

    gen = model.generation_config
    gen.decoder_start_token_id = ids["<|startoftranscript|>"]
    gen.eos_token_id = gen.pad_token_id = ids["<|endoftext|>"]
    gen.no_timestamps_token_id = ids["<|notimestamps|>"]
    gen.prev_sot_token_id = ids["<|startofprev|>"]
    gen.suppress_tokens = [1, 2]
    gen.begin_suppress_tokens = [80]
    gen.max_initial_timestamp_index = 50
    gen.is_multilingual = False
    gen.forced_decoder_ids = None

    return model, ids


def small_generate():
    """The model of `small` (same seed and steps) taught to end its decodes: from decoder position
    SMALL_END_AT on every position row is 50 times the end-of-text embedding row, and the final decoder norm
    passes its input unscaled. Converted to small_generate-F32.gguf; generate's greedy output (no fallback)
    on seeded noise, through WhisperFeatureExtractor with 2-s windows, goes into small_generate_reference.gguf:
    CASE.tokens (every window's decoded tokens, end-of-text excluded, in order), CASE.times (segment start
    and end in ms) and CASE.seeks (each window's first frame and frame count), for one window without and
    with timestamps and for 2.5 windows through the long-form road (timestamps only: generate refuses long
    form without them). The least top-two margin of generate's picks is printed per case (above 0.01 with
    this noise)."""
    model, ids = small_generate_model(convert=True)
    windows = []
    original = model._get_input_segment

    def recording(input_features, seek, seek_num_frames, *args, **kwargs):
        windows.append((int(seek[0]), int(seek_num_frames[0])))
        return original(input_features, seek, seek_num_frames, *args, **kwargs)

    model._get_input_segment = recording
    decoded = []
    postprocess = model._postprocess_outputs

    def keep_window_tokens(*args, **kwargs):
        sequences, outputs = postprocess(*args, **kwargs)
        decoded.append([int(t) for t in sequences[0] if int(t) != ids["<|endoftext|>"]])
        return sequences, outputs

    model._postprocess_outputs = keep_window_tokens
    from transformers import LogitsProcessor, LogitsProcessorList

    class Margin(LogitsProcessor):
        """The smallest top-two margin of the greedy picks, after every other rule."""
        least = float("inf")

        def __call__(self, input_ids, scores):
            top = torch.topk(scores[0], 2).values
            Margin.least = min(Margin.least, float(top[0] - top[1]))
            return scores
    audio = np.random.RandomState(49).normal(0.0, 0.1, 40000).astype(np.float32)
    fe = WhisperFeatureExtractor(feature_size=80, chunk_length=2)
    w = GoldenWriter(str(OUT / "small_generate_reference.gguf"), "whisper-small-generate")
    w.tensor("audio", audio)
    for key, samples, ts in (("short.nots", 24000, False), ("short.ts", 24000, True), ("long.ts", 40000, True)):
        long_form = samples > 32000
        inputs = fe(audio[:samples], sampling_rate=16000, return_tensors="pt", truncation=not long_form,
                    padding="longest" if long_form else "max_length", return_attention_mask=True)
        windows.clear()
        decoded.clear()
        Margin.least = float("inf")
        with torch.no_grad():
            out = model.generate(inputs.input_features, attention_mask=inputs.attention_mask, do_sample=False,
                                 logits_processor=LogitsProcessorList([Margin()]),
                                 num_beams=1, temperature=0.0, return_timestamps=ts, return_segments=True,
                                 condition_on_prev_tokens=False)
        tokens = [t for window in decoded for t in window]
        times = []
        for seg in out["segments"][0]:
            times += [int(round(float(seg["start"]) * 1000)), int(round(float(seg["end"]) * 1000))]
        w.tensor(f"{key}.tokens", np.array(tokens, dtype=np.int32))
        w.tensor(f"{key}.times", np.array(times, dtype=np.int32))
        w.tensor(f"{key}.seeks", np.array([v for pair in windows for v in pair], dtype=np.int32))
        print(key, "segments", times, "tokens", tokens, "windows", windows, "least top-two margin %.4f" % Margin.least,
              flush=True)
    w.close()


if __name__ == "__main__":
    if sys.argv[1:2] == ["small"]:
        small()
    elif sys.argv[1:2] == ["real"] and len(sys.argv) == 3:
        real(sys.argv[2])
    elif sys.argv[1:2] == ["generate"] and len(sys.argv) == 4:
        generate(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ["transcripts"] and len(sys.argv) == 4:
        transcripts(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ["transcripts_q8_0"] and len(sys.argv) == 3:
        transcripts_q8_0(sys.argv[2])
    elif sys.argv[1:2] == ["longform"] and len(sys.argv) == 3:
        longform(sys.argv[2])
    elif sys.argv[1:2] == ["q8_0"] and len(sys.argv) == 3:
        q8_0(sys.argv[2])
    elif sys.argv[1:2] == ["small_generate"]:
        small_generate()
    elif sys.argv[1:2] == ["prefix"] and len(sys.argv) == 3:
        prefix(sys.argv[2])
    else:
        sys.exit(__doc__)
