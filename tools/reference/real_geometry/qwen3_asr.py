"""Qwen3-ASR at the geometry of Qwen3-ASR-0.6B: transformers' Qwen3ASRForConditionalGeneration with random
weights, its feature extractor and its greedy decode on espeak-ng speech.

    tools/reference/.venv/bin/python tools/reference/real_geometry/qwen3_asr.py

Geometry: encoder 896 wide, 14 heads of 64, feed-forward 3584, 128 mel bands, convolutions of 480
channels, windows of 100 frames attended 8 at a time; decoder 1024 wide, 16 query and 8 key/value heads
of 128, SwiGLU 3072, RoPE base 1e6, 65536 positions, 151936 tokens (tied head). The published stacks have
18 encoder and 28 decoder layers; this model keeps 4 of each so that one generation stays within a few
GB. Weights as qwen_decoder.randomise draws them (activation norms printed: about 1 through the encoder,
logits of rms 3). The greedy decode of a random decoder repeats one token after a few steps.

Inputs: 30 s of speech (390 audio tokens) and the same 30 s six times over, 180 s (2340 audio tokens: a
prompt past 2048 positions, a KV cache grown past its initial 2048 rows and rotary positions past 2300).

Writes into the cache folder (common.cache_dir("qwen3_asr")) model-{F32,F16,Q8_0}.gguf converted by
tools/convert/qwen3_asr.py, and per case (30s, 180s) links to them, audio.wav and golden.gguf with the
entries common.py lists for: features (the extractor's log-mel [128, frames]; the float64 run takes its
steps in float64), ln_post (encoder output [T_enc, 896]), proj (projector output [T_enc, 1024]), logits
(the prompt's last position [151936]), the greedy tokens with their margins and text, and
"prompt_length". The float32 run starts from the extractor's own float32 features, so the spread holds
theirs too. The vocabulary is qwen_decoder's, the control pieces at Qwen3-ASR's ids.
"""

import os
import sys
import numpy as np
import torch

import common  # noqa: E402
import qwen3_asr as converter  # noqa: E402  (tools/convert)
import qwen_decoder  # noqa: E402

FAMILY = "qwen3_asr"
SEED = 20261219
STEPS = 24
SECONDS = (30, 180)
SPECIAL = {"<|endoftext|>": 151643, "<|im_start|>": 151644, "<|im_end|>": 151645, "<|audio_start|>": 151669,
           "<|audio_end|>": 151670, "<|audio_pad|>": 151676, "<asr_text>": 151704}
AUDIO = dict(num_mel_bins=128, encoder_layers=4, encoder_attention_heads=14, encoder_ffn_dim=3584, d_model=896,
             n_window=50, output_dim=1024, n_window_infer=800, downsample_hidden_size=480,
             max_position_embeddings=1500)
TEXT = dict(model_type="qwen3", hidden_size=1024, intermediate_size=3072, num_hidden_layers=4,
            num_attention_heads=16, num_key_value_heads=8, head_dim=128, vocab_size=qwen_decoder.N_VOCAB,
            max_position_embeddings=65536, rope_parameters=dict(rope_type="default", rope_theta=1000000.0),
            tie_word_embeddings=True, rms_norm_eps=1e-6)


def build(ids):
    from transformers import Qwen3ASRConfig, Qwen3ASRForConditionalGeneration
    config = Qwen3ASRConfig(audio_config=AUDIO, text_config=TEXT, audio_token_id=ids["<|audio_pad|>"],
                            eos_token_id=ids["<|im_end|>"], pad_token_id=ids["<|endoftext|>"])
    torch.manual_seed(SEED)
    model = Qwen3ASRForConditionalGeneration(config)
    model.config._attn_implementation = "eager"
    qwen_decoder.randomise(model, SEED)
    return model.eval()


def features_f64(samples):
    """The extractor's steps (Qwen3ASRFeatureExtractor._torch_extract_fbank_features) in float64."""
    from transformers.audio_utils import mel_filter_bank
    bank = mel_filter_bank(num_frequency_bins=201, num_mel_filters=128, min_frequency=0.0, max_frequency=8000.0,
                           sampling_rate=16000, norm="slaney", mel_scale="slaney")
    x = torch.from_numpy(samples.astype(np.float64))
    stft = torch.stft(x, 400, 160, window=torch.hann_window(400, dtype=torch.float64), return_complex=True)
    power = stft[..., :-1].abs() ** 2
    log_spec = torch.clamp(torch.from_numpy(bank).double().T @ power, min=1e-10).log10()
    log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
    return ((log_spec + 4.0) / 4.0).numpy()


def features_f32(samples):
    from transformers import Qwen3ASRFeatureExtractor
    out = Qwen3ASRFeatureExtractor()(samples, sampling_rate=16000, padding=True, return_attention_mask=True,
                                     n_window=0, return_tensors="np")
    return out["input_features"][0].astype(np.float64)


def prompt_ids(ids, n_audio):
    nl = ids["\u010a"]
    return ([ids["<|im_start|>"], ids["system"], nl, ids["<|im_end|>"], nl, ids["<|im_start|>"], ids["user"], nl,
             ids["<|audio_start|>"]] + [ids["<|audio_pad|>"]] * n_audio +
            [ids["<|audio_end|>"], ids["<|im_end|>"], nl, ids["<|im_start|>"], ids["assistant"], nl])


def reference(model, mel, ids, dtype):
    """Encoder, projector, prompt logits and greedy tokens with their margins, in `dtype`."""
    frames = mel.shape[1]
    padded = -(-frames // 100) * 100
    features = torch.zeros(1, mel.shape[0], padded, dtype=dtype)
    features[0, :, :frames] = torch.from_numpy(mel).to(dtype)
    mask = torch.zeros(1, padded, dtype=torch.long)
    mask[0, :frames] = 1
    # Attention windows span n_window_infer frames from the start and the convolutions one chunk, so the
    # tower is run one window of frames at a time: the same values, without 180 s of convolution
    # activations held at once.
    window = AUDIO["n_window_infer"]
    with torch.no_grad():
        ln_post = torch.cat([model.model.audio_tower(input_features=features[:, :, i:i + window],
                                                     input_features_mask=mask[:, i:i + window]).last_hidden_state
                             for i in range(0, padded, window)])
        proj = model.model.multi_modal_projector(ln_post)
        prompt = prompt_ids(ids, proj.shape[0])
        embeds = qwen_decoder.splice(model, prompt, proj, ids["<|audio_pad|>"])
        first, tokens, margins = qwen_decoder.greedy(model, embeds, ids["<|im_end|>"], STEPS)
    return dict(ln_post=ln_post.numpy().astype(np.float64), proj=proj.numpy().astype(np.float64), logits=first,
                prompt=prompt, tokens=tokens, margins=margins)


def main():
    torch.set_num_threads(int(os.environ.get("REFERENCE_THREADS", "8")))
    family = common.cache_dir(FAMILY)
    stamp = common.digest([__file__, common.__file__, qwen_decoder.__file__, converter.__file__],
                          extra=f"{SECONDS} {SEED}")
    cases = {s: family / f"{s}s" for s in SECONDS}
    if all(common.is_fresh(folder, stamp) for folder in cases.values()):
        print(FAMILY, "cached")
        return
    tok = qwen_decoder.tokenizer(SPECIAL)
    pieces, merges, types = qwen_decoder.pieces(tok)
    ids = {p: i for i, p in enumerate(pieces)}
    model = build(ids)
    state = {k: v for k, v in model.state_dict().items() if k != "lm_head.weight"}
    family.mkdir(parents=True, exist_ok=True)
    files = {t: family / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(state, model.config.to_dict(), str(path), file_type.lower(), pieces=pieces, merges=merges,
                          types=types, variant="qwen3-asr-0.6b-geometry")
    names = dict((src.format(i=i), dst.format(i=i)) for src, dst in converter.RULES
                 for i in range(max(AUDIO["encoder_layers"], TEXT["num_hidden_layers"])))
    inputs, goldens = {}, {}
    for s, folder in cases.items():
        folder.mkdir(parents=True, exist_ok=True)
        qwen_decoder.link_models(files, folder)
        x = qwen_decoder.case_speech(folder, s)
        inputs[s] = (features_f64(x), features_f32(x))
        goldens[s] = common.Golden(folder / "golden.gguf", f"{FAMILY}-real-geometry")
        goldens[s].features(*inputs[s])  # band-major [128, frames]
    qwen_decoder.write_goldens(model, state, files, names.get, inputs, goldens,
                               lambda m, mel, dtype: reference(m, mel, ids, dtype), ("ln_post", "proj", "logits"),
                               qwen_decoder.piece_bytes(tok, ids["<|im_end|>"]))
    for s, folder in cases.items():
        common.write_stamp(folder, stamp)
    print("wrote", family)


if __name__ == "__main__":
    main()
