"""Voxtral realtime at the Voxtral-Mini-4B-Realtime-2602 geometry, against transformers'
VoxtralRealtimeForConditionalGeneration.

    tools/reference/.venv/bin/python tools/reference/real_geometry/voxtral_realtime.py [CASE ...]

Geometry (transformers' VoxtralRealtimeConfig defaults, which are the released model's): causal encoder 1280
wide, 32 heads of 64, feed-forward 5120, 128 mel bands, sliding window 750, rotary base 1e4 (2 of its 32
layers); projector 4 frames a token (5120 -> 3072 -> 3072); decoder 3072 wide, 32 query and 8 key/value heads
of 128, SwiGLU 9216, rotary base 1e6, window 8192, ada-norm hidden 32, vocabulary 131072 tied to the head
(2 of its 26 layers). The vocabulary is qwen_decoder's byte-level BPE on the tekken split, ids 0-999
control pieces ("[STREAMING_PAD]" at 32), the trained pieces from id 1000. Weights as
qwen_decoder.randomise draws them (the tied embedding at 0.1: logits of rms about 5).

Mixed precision: the tied embedding (131072 x 3072) stays float32 in both runs; the float64 run reads its
rows exactly and multiplies the head in float64 a block of rows at a time. Rotary angles are float32 in both
runs, as transformers computes them.

The audio is padded as the library pads it: 32 tokens of silence in front, the audio rounded up to whole
tokens of 1280 samples, delay + 11 tokens behind; the prompt is BOS and 32 + delay pads. The encoder runs
through its own sliding-window cache in chunks (as generate() runs it), the decoder through its cache in
chunks of 512. Greedy tokens: the first 24 after the prompt (of one per audio token), in float64, one step at
a time through the decoder's cache with the audio token of each position; the library's text must begin
with theirs. A whole clip's greedy decode (hundreds of steps through the 131072-row head per run and file
type) does not fit the time of a run on a shared machine; VoxtralRealtimeForConditionalGeneration.generate()
is the same decode (prefill of the prompt with the first audio tokens, then one token per audio token).

Cases: 30s (the offline run, delay 30: 448 audio tokens, 1792 encoder positions, past the encoder's 1500
and its window; and the stream at the model's default delay 6), the default; and 180s, made when named (the
clip six times: 2323 audio tokens, so the decoder cache grows past 2048 positions, and 9292 encoder
positions).

Writes into common.cache_dir("voxtral_realtime") model-{F32,F16,Q8_0}.gguf converted by
tools/convert/voxtral_realtime.py, and per case links to them, audio.wav and golden.gguf with the entries
common.py lists for: features (VoxtralRealtimeFeatureExtractor's log-mel of the padded audio [128, frames]:
float32 the extractor itself, float64 the same steps in float64), encoder ([positions, 1280]), proj
([tokens, 3072]), logits (the prompt's last position), the greedy tokens with margins and raw text,
"prompt_length"; for 30s also "<type>.stream.tokens", ".margins", ".text_bytes", ".piece_bytes" (the
transcript as the stream reports it: control pieces dropped, trimmed) and "stream.delay".
"""

import math
import os
import sys

import numpy as np
import torch

import common  # noqa: E402
import voxtral_realtime as converter  # noqa: E402  (tools/convert)
import qwen_decoder  # noqa: E402
import voxtral_reference  # noqa: E402  (tools/reference: the tekken split)

FAMILY = "voxtral_realtime"
SEED = 20261219
CASES = {"30s": 30, "180s": 180}
OFFLINE_DELAY = 30
STREAM_DELAY = 6  # the model's default_num_delay_tokens
LEFT_PAD = 32
RIGHT_PAD = 11  # tokens behind the delay's
PER_TOK = 8
E = PER_TOK * 160  # samples per audio token
ENCODER_CHUNK = 1024
PREFILL_CHUNK = 512
STEPS = 24  # greedy steps compared: the library's text must begin with theirs
HEAD_BLOCK = 8192
VOCAB = 131072
PAD_ID = 32
SPECIAL = {"<unk>": 0, "<s>": 1, "</s>": 2, "[STREAMING_PAD]": PAD_ID,
           **{f"[CONTROL_{i}]": i for i in range(3, 1000) if i != PAD_ID}}
AUDIO = dict(num_hidden_layers=2)
TEXT = dict(num_hidden_layers=2, bos_token_id=1, eos_token_id=2, pad_token_id=PAD_ID)


def build():
    from transformers import VoxtralRealtimeConfig, VoxtralRealtimeForConditionalGeneration
    config = VoxtralRealtimeConfig(audio_config=AUDIO, text_config=TEXT)
    for c in (config, config.text_config, config.audio_config):
        c._attn_implementation = "eager"
    torch.manual_seed(SEED)
    model = VoxtralRealtimeForConditionalGeneration(config)
    qwen_decoder.randomise(model, SEED)
    return model.eval()


def padded(samples, delay):
    n_tok = -(-len(samples) // E)
    out = np.zeros(E * (n_tok + LEFT_PAD + delay + RIGHT_PAD), np.float32)
    out[LEFT_PAD * E:LEFT_PAD * E + len(samples)] = samples
    return out


def features(fe, samples):
    """The extractor's log-mel of the padded audio (float32), and its steps in float64."""
    f32 = fe(samples, sampling_rate=fe.sampling_rate, return_tensors="np").input_features[0].astype(np.float64)
    wave = torch.from_numpy(samples).double()
    stft = torch.stft(wave, fe.n_fft, fe.hop_length, window=torch.hann_window(fe.n_fft, dtype=torch.float64),
                      return_complex=True, center=True)
    power = stft[..., :-1].abs() ** 2
    log = torch.clamp(torch.from_numpy(fe.mel_filters).double().T @ power, min=1e-10).log10()
    log = torch.maximum(log, torch.tensor(fe.global_log_mel_max - 8.0, dtype=torch.float64))
    f64 = ((log + 4.0) / 4.0).numpy()
    assert f64.shape == f32.shape and np.abs(f64 - f32).max() < 1e-3, np.abs(f64 - f32).max()
    return f64, f32


def cast(model, dtype):
    """Everything in `dtype` but the tied embedding and the rotary angles, float32 in both runs."""
    tower, lm = model.model.audio_tower, model.model.language_model
    for part in (tower.embedder, tower.layers, tower.norm, model.model.multi_modal_projector, lm.layers, lm.norm):
        part.to(dtype)


def encode(model, mel, dtype):
    """Encoder output [positions, 1280] and projected audio tokens [tokens, 3072], the encoder run through its
    own sliding-window cache a chunk at a time."""
    from transformers import DynamicCache
    tower = model.model.audio_tower
    with torch.no_grad():
        x = tower.embedder(torch.from_numpy(mel).to(dtype)[None])
        cache = DynamicCache(config=tower.config)
        out = torch.cat([tower(inputs_embeds=x[:, i:i + ENCODER_CHUNK], past_key_values=cache,
                               use_cache=True).last_hidden_state[0] for i in range(0, x.shape[1], ENCODER_CHUNK)])
        stacked = out.reshape(-1, tower.config.hidden_size * model.config.downsample_factor)
        proj = model.model.multi_modal_projector(stacked)
    return out, proj


def hidden_states(model, audio, ids, delay, dtype):
    """The decoder's last hidden states [len(ids), 3072] on token embeddings plus audio tokens, through its
    cache a chunk at a time (VoxtralRealtimeModel.forward's sum and time conditioning)."""
    from transformers import DynamicCache
    lm, embed = model.model.language_model, model.model.language_model.embed_tokens.weight
    with torch.no_grad():
        t_cond = model.model.time_embedding(torch.full((1,), delay, dtype=dtype))[None]
        cache = DynamicCache(config=lm.config)
        rows = []
        for i in range(0, len(ids), PREFILL_CHUNK):
            chunk = ids[i:i + PREFILL_CHUNK]
            x = embed[torch.tensor(chunk)].to(dtype) + audio[i:i + len(chunk)]
            rows.append(lm(inputs_embeds=x[None], past_key_values=cache, use_cache=True,
                           t_cond=t_cond).last_hidden_state[0])
    return torch.cat(rows)


def head_row(model, h, dtype):
    """The tied head on one hidden row in `dtype`, the float32 weights taken a block of rows at a time."""
    w = model.lm_head.weight
    with torch.no_grad():
        return torch.cat([w[i:i + HEAD_BLOCK].to(dtype) @ h for i in range(0, w.shape[0], HEAD_BLOCK)])


def greedy(model, audio, prompt, delay, eos):
    """The first STEPS greedy tokens in float64 and their top-two margins: the prompt prefilled, then one
    token a step through the decoder's cache, each fed with the audio token of its position."""
    from transformers import DynamicCache
    lm, embed = model.model.language_model, model.model.language_model.embed_tokens.weight
    dtype, n = torch.float64, audio.shape[0]
    with torch.no_grad():
        t_cond = model.model.time_embedding(torch.full((1,), delay, dtype=dtype))[None]
        cache = DynamicCache(config=lm.config)
        x = embed[torch.tensor(prompt)].to(dtype) + audio[:len(prompt)]
        h = lm(inputs_embeds=x[None], past_key_values=cache, use_cache=True, t_cond=t_cond).last_hidden_state[0, -1]
        tokens, margins = [], []
        for position in range(len(prompt), len(prompt) + STEPS):
            logits = head_row(model, h, dtype)
            top = torch.topk(logits, 2).values
            margins.append(float(top[0] - top[1]))
            tokens.append(int(torch.argmax(logits)))
            if tokens[-1] == eos or position >= n:
                break
            x = embed[tokens[-1]].to(dtype) + audio[position]
            h = lm(inputs_embeds=x[None, None], past_key_values=cache, use_cache=True,
                   t_cond=t_cond).last_hidden_state[0, -1]
    return tokens, margins


def stream_text(tok, tokens, eos):
    """The transcript the stream reports (control pieces dropped, the end trimmed of whitespace) as bytes and
    each token's share of them."""
    of = qwen_decoder.piece_bytes(tok, eos)
    pieces = [b"" if t in SPECIAL.values() else of(t) for t in tokens]
    text = b"".join(pieces)
    lead = len(text) - len(text.lstrip(b" \t\n\r\f\v"))
    tail = len(text) - len(text.rstrip(b" \t\n\r\f\v"))
    shares = [len(p) for p in pieces]
    for order, cut in ((range(len(shares)), lead), (reversed(range(len(shares))), tail)):
        for i in order:
            taken = min(cut, shares[i])
            shares[i], cut = shares[i] - taken, cut - taken
    return text.strip(b" \t\n\r\f\v"), shares


def generate(case, stamp):
    torch.set_num_threads(int(os.environ.get("REFERENCE_THREADS", "8")))
    from transformers import VoxtralRealtimeFeatureExtractor
    family = common.cache_dir(FAMILY)
    folder = family / case
    folder.mkdir(parents=True, exist_ok=True)
    tok = qwen_decoder.tokenizer(SPECIAL, size=VOCAB, split=voxtral_reference.TEKKEN, first=1000)
    eos = tok.get_vocab()["</s>"]
    model = build()
    fe = VoxtralRealtimeFeatureExtractor()
    files = {t: family / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), model.config.to_dict(), str(path), file_type.lower(), tokenizer=tok,
                          filterbank=fe.mel_filters, variant="voxtral-mini-4b-realtime-geometry", pad_id=PAD_ID)
    qwen_decoder.link_models(files, folder)
    names = dict((src.format(i=i), dst.format(i=i)) for src, dst in converter.RULES for i in range(32)).get
    samples = qwen_decoder.case_speech(folder, CASES[case])
    runs = {"offline": OFFLINE_DELAY} if case != "30s" else {"offline": OFFLINE_DELAY, "stream": STREAM_DELAY}
    mels = {run: features(fe, padded(samples, delay)) for run, delay in runs.items()}
    golden = common.Golden(folder / "golden.gguf", f"{FAMILY}-real-geometry")
    golden.features(*mels["offline"])
    if "stream" in runs:
        golden.writer.i32("stream.delay", STREAM_DELAY)
    for file_type in common.FILE_TYPES:
        cast(model, torch.float32)
        common.load_stored(model, None, files, names, file_type)
        for run, delay in runs.items():
            prompt = [1] + [PAD_ID] * (LEFT_PAD + delay)
            wide_mel, narrow_mel = mels[run]
            cast(model, torch.float32)
            if run == "offline":
                enc32, proj32 = encode(model, narrow_mel, torch.float32)
                h32 = hidden_states(model, proj32, prompt, delay, torch.float32)[-1]
                logits32 = head_row(model, h32, torch.float32)
            cast(model, torch.float64)
            enc, proj = encode(model, wide_mel, torch.float64)
            tokens, margins = greedy(model, proj, prompt, delay, eos)
            if run == "offline":
                h = hidden_states(model, proj, prompt, delay, torch.float64)[-1]
                logits = head_row(model, h, torch.float64)
                for name, wide, narrow in (("encoder", enc, enc32), ("proj", proj, proj32),
                                           ("logits", logits, logits32)):
                    golden.quantity(file_type, name, wide.double().numpy(), narrow.double().numpy())
                golden.tokens(file_type, tokens, margins, qwen_decoder.piece_bytes(tok, eos))
                if file_type == "F32":
                    golden.writer.i32("prompt_length", len(prompt))
                common.activation_norms(f"{file_type} {case}", encoder=enc, proj=proj, logits=logits)
            else:
                text, shares = stream_text(tok, tokens, eos)
                key = f"{file_type}.stream"
                golden.writer.tensor(f"{key}.tokens", np.asarray(tokens, dtype=np.int32))
                golden.writer.tensor(f"{key}.margins", np.asarray(margins, dtype=np.float64))
                golden.writer.tensor(f"{key}.text_bytes", np.frombuffer(text, dtype=np.uint8))
                golden.writer.tensor(f"{key}.piece_bytes", np.asarray(shares, dtype=np.int32))
            print(file_type, case, run, "audio tokens", proj.shape[0], "tokens", tokens, "least margin",
                  min(margins), flush=True)
    golden.close()
    common.write_stamp(folder, stamp)


def main():
    sources = [__file__, qwen_decoder.__file__, converter.__file__, voxtral_reference.__file__]
    # The long case is made when named: its float64 passes take most of an hour on a loaded machine.
    common.run_cases(sys.argv[1:] or ["30s"], FAMILY, CASES, generate, sources, SEED)


if __name__ == "__main__":
    main()
