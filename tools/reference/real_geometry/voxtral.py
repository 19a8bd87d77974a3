"""Voxtral at the Voxtral-Mini-3B-2507 geometry, against transformers' VoxtralForConditionalGeneration.

    tools/reference/.venv/bin/python tools/reference/real_geometry/voxtral.py

Geometry: encoder 1280 wide, 20 heads of 64, feed-forward 5120, 128 mel bands, 30 s windows of 1500
positions (2 of its 32 layers); projector 4 frames a token (5120 -> 3072 -> 3072); Llama decoder 3072 wide,
32 query and 8 key/value heads of 128, SwiGLU 8192, RoPE base 1e8, vocabulary 131072 with its own head (2
of its 30 layers). The vocabulary is qwen_decoder's byte-level BPE on the tekken split, its control pieces
at their published ids and the trained pieces from id 1000. Weights as qwen_decoder.randomise draws them,
the head at std 3/sqrt(3072) (logits of rms about 3), the encoder's positions Whisper's sinusoids.

Mixed precision: the token embedding and the head (131072 x 3072 each) stay float32 in both runs, as
float64 copies would take 6.4 GB; the float64 run reads embedding rows exactly (float32 values are float64
values) and multiplies the head in float64 a block of rows at a time, so every product of the float64 run
is float64 all the same. Rotary angles are float32 in both runs, as transformers computes them.

Cases: 30s (one window, 375 audio tokens) and 180s (the clip six times: 2250 audio tokens, so the library
prefills in chunks past 2048; the reference prefills in chunks of 512 through its own cache).

Writes into the cache folder (common.cache_dir("voxtral")) model-{F32,F16,Q8_0}.gguf converted by
tools/convert/voxtral.py, and per case links to them, audio.wav and golden.gguf with the entries common.py
lists for: features (WhisperFeatureExtractor's log-mel of the audio padded to whole windows, [128, frames]:
float64 its numpy road, float32 its torch road), encoder (the first window's encoder output [1500, 1280]),
proj (the first window's projector output [375, 3072]), logits (the transcription prompt's last position,
language "en", as VoxtralProcessor lays it out), the greedy tokens with their margins and text, and
"prompt_length".
"""

import math
import os

import numpy as np
import torch

import common  # noqa: E402
import voxtral as converter  # noqa: E402  (tools/convert)
import qwen_decoder  # noqa: E402
import voxtral_reference  # noqa: E402  (tools/reference: the transcription prompt)

FAMILY = "voxtral"
SEED = 20261219
STEPS = 24
SECONDS = (30, 180)
WINDOW = 480000
PREFILL_CHUNK = 512
HEAD_BLOCK = 8192  # rows of the head multiplied at once
VOCAB = 131072
SPECIAL = {"<unk>": 0, "<s>": 1, "</s>": 2, "[INST]": 3, "[/INST]": 4, "[AUDIO]": 24, "[BEGIN_AUDIO]": 25,
           "[TRANSCRIBE]": 34}
AUDIO = dict(model_type="voxtral_encoder", hidden_size=1280, intermediate_size=5120, num_hidden_layers=2,
             num_attention_heads=20, num_mel_bins=128, max_source_positions=1500)
TEXT = dict(model_type="llama", vocab_size=VOCAB, hidden_size=3072, intermediate_size=8192, num_hidden_layers=2,
            num_attention_heads=32, num_key_value_heads=8, head_dim=128, max_position_embeddings=131072,
            rms_norm_eps=1e-5, rope_theta=100000000.0, tie_word_embeddings=False, bos_token_id=1,
            eos_token_id=2)


def sinusoids(length, channels):
    """Whisper's encoder positions."""
    step = math.log(10000) / (channels // 2 - 1)
    inv = torch.exp(-step * torch.arange(channels // 2, dtype=torch.float64))
    angle = torch.arange(length, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cat([angle.sin(), angle.cos()], dim=1)


def build(ids):
    from transformers import VoxtralConfig, VoxtralForConditionalGeneration
    config = VoxtralConfig(audio_config=AUDIO, text_config=TEXT, audio_token_id=ids["[AUDIO]"],
                           projector_hidden_act="gelu")
    for c in (config, config.text_config, config.audio_config):
        c._attn_implementation = "eager"
    torch.manual_seed(SEED)
    model = VoxtralForConditionalGeneration(config)
    qwen_decoder.randomise(model, SEED, keep=("embed_positions",))
    with torch.no_grad():
        g = torch.Generator().manual_seed(SEED + 1)
        head = model.lm_head.weight
        head.copy_(torch.randn(head.shape, generator=g) * (3.0 / math.sqrt(head.shape[1])))
        model.model.audio_tower.embed_positions.weight.copy_(
            sinusoids(AUDIO["max_source_positions"], AUDIO["hidden_size"]))
    return model.eval()


def features(fe, samples):
    """The log-mel of the audio padded to whole windows, band-major: float64 (numpy road), float32 (torch)."""
    windows = max(1, -(-len(samples) // WINDOW))
    padded = np.zeros(windows * WINDOW, np.float32)
    padded[:len(samples)] = samples
    f64 = fe._np_extract_fbank_features(padded[None].astype(np.float64), "cpu")[0]
    f32 = fe._torch_extract_fbank_features(padded[None], "cpu")[0].astype(np.float64)
    return f64, f32


def cast(model, dtype):
    """Both runs hold the model in their own precision but for the embedding and head, float32 in both."""
    for part in (model.model.audio_tower, model.model.multi_modal_projector, model.model.language_model.layers,
                 model.model.language_model.norm):
        part.to(dtype)


def head(model, h, dtype):
    """The head on one hidden row in `dtype`, its float32 weights taken a block of rows at a time."""
    w = model.lm_head.weight
    return torch.cat([w[i:i + HEAD_BLOCK].to(dtype) @ h for i in range(0, w.shape[0], HEAD_BLOCK)])


def reference(model, mel, prompt_of, eos, dtype):
    """Encoder and projector of the first window, the prompt's last logits and greedy tokens, in `dtype`."""
    lm = model.model.language_model
    frames = 3000  # a window's

    def embed(ids):
        return lm.embed_tokens.weight[torch.tensor(ids)].to(dtype)[None]

    from transformers import DynamicCache
    with torch.no_grad():
        encoder, proj = [], []
        for i in range(0, mel.shape[1], frames):
            x = torch.from_numpy(mel[:, i:i + frames]).to(dtype)[None]
            out = model.model.audio_tower(x).last_hidden_state
            encoder.append(out[0])
            proj.append(model.model.multi_modal_projector(out.reshape(-1, AUDIO["intermediate_size"])))
        audio = torch.cat(proj)
        prompt = prompt_of(audio.shape[0])
        ids = torch.tensor(prompt)
        x = embed(prompt)
        x[0, ids == model.config.audio_token_id] = audio
        cache = DynamicCache(config=lm.config)
        for i in range(0, x.shape[1], PREFILL_CHUNK):
            h = lm(inputs_embeds=x[:, i:i + PREFILL_CHUNK], past_key_values=cache, use_cache=True).last_hidden_state
        logits = head(model, h[0, -1], dtype)
        first, tokens, margins = logits.double().numpy(), [], []
        for _ in range(STEPS):
            top = torch.topk(logits, 2).values
            margins.append(float(top[0] - top[1]))
            tokens.append(int(torch.argmax(logits)))
            if tokens[-1] == eos:
                break
            h = lm(inputs_embeds=embed([tokens[-1]]), past_key_values=cache, use_cache=True).last_hidden_state
            logits = head(model, h[0, -1], dtype)
    return dict(encoder=encoder[0].double().numpy(), proj=proj[0].double().numpy(), logits=first, prompt=prompt,
                tokens=tokens, margins=margins)


def main():
    torch.set_num_threads(int(os.environ.get("REFERENCE_THREADS", "8")))
    family = common.cache_dir(FAMILY)
    stamp = common.digest([__file__, common.__file__, qwen_decoder.__file__, converter.__file__,
                           voxtral_reference.__file__], extra=f"{SECONDS} {SEED}")
    cases = {s: family / f"{s}s" for s in SECONDS}
    if all(common.is_fresh(folder, stamp) for folder in cases.values()):
        print(FAMILY, "cached")
        return
    from transformers import WhisperFeatureExtractor
    tok = qwen_decoder.tokenizer(SPECIAL, ["lang:en", "lang:de", "Translate this to German."], size=VOCAB,
                                 split=voxtral_reference.TEKKEN, first=1000)
    ids = tok.get_vocab()
    model = build(ids)
    fe = WhisperFeatureExtractor(feature_size=AUDIO["num_mel_bins"])
    family.mkdir(parents=True, exist_ok=True)
    files = {t: family / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(model.state_dict(), model.config.to_dict(), str(path), file_type.lower(), tokenizer=tok,
                          frontend=dict(sampling_rate=16000, hop_length=160, n_fft=400, chunk_length=30,
                                        n_samples=WINDOW, nb_max_frames=fe.nb_max_frames),
                          filterbank=fe.mel_filters, variant="voxtral-mini-3b-geometry")
    names = dict((src.format(i=i), dst.format(i=i)) for src, dst in converter.RULES for i in range(32))

    def prompt_of(n_audio):
        return voxtral_reference.prompts(tok, ids, n_audio)[0]

    inputs, goldens = {}, {}
    for s, folder in cases.items():
        folder.mkdir(parents=True, exist_ok=True)
        qwen_decoder.link_models(files, folder)
        inputs[s] = features(fe, qwen_decoder.case_speech(folder, s))
        goldens[s] = common.Golden(folder / "golden.gguf", f"{FAMILY}-real-geometry")
        goldens[s].features(*inputs[s])
    eos = ids["</s>"]
    qwen_decoder.write_goldens(model, None, files, names.get, inputs, goldens,
                               lambda m, mel, dtype: reference(m, mel, prompt_of, eos, dtype),
                               ("encoder", "proj", "logits"), qwen_decoder.piece_bytes(tok, eos),
                               load=common.load_stored, cast=cast)
    for s, folder in cases.items():
        common.write_stamp(folder, stamp)
    print("wrote", family)


if __name__ == "__main__":
    main()
