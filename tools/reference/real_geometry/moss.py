"""MOSS Transcribe-Diarize at its published geometry: transformers' MossTranscribeDiarizeForConditionalGeneration
with random weights, its feature extractor and processor's audio span, and its greedy decode on espeak-ng
speech.

    tools/reference/.venv/bin/python tools/reference/real_geometry/moss.py

Geometry (the class's defaults, those of the released configuration): encoder 1024 wide, 16 heads of 64,
feed-forward 4096, 80 mel bands, 30 s chunks of 1500 positions; 4 frames merged per audio token (12.5 a
second, a time marker every 2 s); decoder 1024 wide, 16 query and 8 key/value heads of 128, SwiGLU 3072,
RoPE base 1e6, 151936 tokens (tied head). The published stacks have 24 encoder and 28 decoder layers; this
model keeps 4 of each. Weights as qwen_decoder.randomise draws them, the encoder's sinusoids as the class
makes them.

Cases: 30s (one chunk, 375 audio tokens) and 180s (the 30 s clip six times: six chunks, 2250 audio tokens
and their markers, a prompt of 2486 tokens, so the library prefills it in two chunks of up to 2048).

Writes into the cache folder (common.cache_dir("moss")) model-{F32,F16,Q8_0}.gguf converted by
tools/convert/moss.py, and per case links to them, audio.wav and golden.gguf with the entries common.py
lists for: features (the extractor's log-mel of the first chunk [80, 3000]: float64 its numpy road,
float32 its torch road), ln_post (the first chunk's encoder output [1500, 1024]), adaptor (every audio
token [T_enc, 1024]), logits (the prompt's last position), the greedy tokens with their margins and text,
and "prompt_length".
"""

import os
import sys

import numpy as np
import torch

import common  # noqa: E402
import moss as converter  # noqa: E402  (tools/convert)
import moss_reference  # noqa: E402  (tools/reference: the processor's audio span)
import qwen_decoder  # noqa: E402

FAMILY = "moss"
SEED = 20261219
STEPS = 24
SECONDS = (30, 180)
CHUNK = 480000
SPECIAL = {"<|endoftext|>": 151643, "<|im_start|>": 151644, "<|im_end|>": 151645, "<|audio_start|>": 151669,
           "<|audio_end|>": 151670, "<|audio_pad|>": 151671}
LAYERS = 4


def build(ids):
    from transformers import MossTranscribeDiarizeConfig, MossTranscribeDiarizeForConditionalGeneration
    config = MossTranscribeDiarizeConfig(
        audio_config=dict(model_type="moss_transcribe_diarize_audio", num_mel_bins=80, hidden_size=1024,
                          num_attention_heads=16, intermediate_size=4096, num_hidden_layers=LAYERS,
                          max_source_positions=1500),
        text_config=dict(model_type="qwen3", vocab_size=qwen_decoder.N_VOCAB, hidden_size=1024,
                         intermediate_size=3072, num_hidden_layers=LAYERS, num_attention_heads=16,
                         num_key_value_heads=8, head_dim=128, max_position_embeddings=131072, rms_norm_eps=1e-6,
                         rope_parameters=dict(rope_type="default", rope_theta=1000000.0), tie_word_embeddings=True,
                         eos_token_id=ids["<|im_end|>"]),
        audio_token_id=ids["<|audio_pad|>"], audio_chunk_size=CHUNK)
    for c in (config, config.text_config, config.audio_config):
        c._attn_implementation = "eager"
    torch.manual_seed(SEED)
    model = MossTranscribeDiarizeForConditionalGeneration(config)
    qwen_decoder.randomise(model, SEED, keep=("embed_positions",))  # the class's sinusoids
    return model.eval()


def extractor():
    from transformers.models.moss_transcribe_diarize.feature_extraction_moss_transcribe_diarize import (
        MossTranscribeDiarizeFeatureExtractor)
    return MossTranscribeDiarizeFeatureExtractor()


def features(fe, samples):
    """Per chunk the extractor's log-mel, float64 (its numpy road) and float32 (its own __call__), with the
    frame mask."""
    out = fe(samples, sampling_rate=16000, return_tensors="np")
    chunks = out["input_features"].shape[0]
    padded = np.zeros(chunks * CHUNK, np.float64)
    padded[:len(samples)] = samples
    f64 = fe._np_extract_fbank_features(padded.reshape(chunks, CHUNK), "cpu")
    return f64, out["input_features"].astype(np.float64), out["input_features_mask"]


def reference(model, mel, mask, prompt_of, ids, dtype):
    """First chunk's encoder output, the adaptor output, the prompt's last logits and greedy tokens."""
    mask = torch.from_numpy(np.asarray(mask, dtype=np.int64))
    padding = torch.ones(1, 1, dtype=torch.long)  # read by nothing the audio features use
    with torch.no_grad():
        # Chunks are encoded and merged independently, so they are run one at a time.
        parts = [model.model.get_audio_features(torch.from_numpy(mel[i:i + 1]).to(dtype), mask[i:i + 1],
                                                padding_mask=padding) for i in range(mel.shape[0])]
        ln_post = parts[0].last_hidden_state[0]
        adaptor = torch.cat([p.pooler_output for p in parts])
        prompt = prompt_of(adaptor.shape[0])
        embeds = qwen_decoder.splice(model, prompt, adaptor, ids["<|audio_pad|>"])
        first, tokens, margins = qwen_decoder.greedy(model, embeds, ids["<|im_end|>"], STEPS)
    return dict(ln_post=ln_post.double().numpy(), adaptor=adaptor.double().numpy(), logits=first, prompt=prompt,
                tokens=tokens, margins=margins)


def main():
    torch.set_num_threads(int(os.environ.get("REFERENCE_THREADS", "8")))
    family = common.cache_dir(FAMILY)
    stamp = common.digest([__file__, common.__file__, qwen_decoder.__file__, converter.__file__],
                          extra=f"{SECONDS} {SEED}")
    cases = {s: family / f"{s}s" for s in SECONDS}
    if all(common.is_fresh(folder, stamp) for folder in cases.values()):
        print(FAMILY, "cached")
        return
    tok = qwen_decoder.tokenizer(SPECIAL, [converter.INSTRUCTION, "0 1 2 3 4 5 6 7 8 9"])
    ids = tok.get_vocab()
    model = build(ids)
    state = {k: v for k, v in model.state_dict().items() if k != "lm_head.weight"}
    fe = extractor()
    family.mkdir(parents=True, exist_ok=True)
    files = {t: family / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(state, model.config.to_dict(), str(path), file_type.lower(), tokenizer=tok,
                          frontend=dict(sampling_rate=16000, hop_length=160, n_fft=400, chunk_length=30,
                                        n_samples=CHUNK, nb_max_frames=fe.nb_max_frames),
                          filterbank=fe.mel_filters, variant="moss-transcribe-diarize-geometry")
    names = converter.NameMap(converter.RULES, converter.IGNORE)
    prefix, head, tail, _ = converter.prompt_lists(tok)
    suffix = head + tok.encode(converter.INSTRUCTION, add_special_tokens=False).ids + tail

    def prompt_of(n_audio):
        return prefix + moss_reference.span(tok, converter.MARKER_EVERY, n_audio) + suffix

    inputs, goldens = {}, {}
    for s, folder in cases.items():
        folder.mkdir(parents=True, exist_ok=True)
        qwen_decoder.link_models(files, folder)
        f64, f32, mask = features(fe, qwen_decoder.case_speech(folder, s))
        inputs[s] = ((f64, mask), (f32, mask))
        goldens[s] = common.Golden(folder / "golden.gguf", f"{FAMILY}-real-geometry")
        goldens[s].features(f64[0], f32[0])  # the first chunk, band-major [80, 3000]
    qwen_decoder.write_goldens(model, state, files, names.target, inputs, goldens,
                               lambda m, x, dtype: reference(m, *x, prompt_of, ids, dtype),
                               ("ln_post", "adaptor", "logits"), qwen_decoder.piece_bytes(tok, ids["<|im_end|>"]))
    for s, folder in cases.items():
        common.write_stamp(folder, stamp)
    print("wrote", family)


if __name__ == "__main__":
    main()
