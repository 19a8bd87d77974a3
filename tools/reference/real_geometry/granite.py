"""Granite Speech at the granite-4.0-1b-speech widths, against transformers' GraniteSpeechForConditionalGeneration
and GraniteSpeechProcessor (its feature extractor, its audio placeholder expansion and its tokenizer call).

    tools/reference/.venv/bin/python tools/reference/real_geometry/granite.py

Geometry: the widths bench/model_convert_full_size.py gives granite-4.0-1b-speech (the released config is
not at hand): the conformer of transformers' defaults (80 mel bands stacked two frames a row, 160 inputs,
1024 wide, 8 heads of 128, feed-forward 4096, blocks of 200 frames with Shaw positions up to 512, kernel
15), the Q-Former 1024 wide in 2 layers with cross-attention in each, 16 heads, feed-forward 4096, windows
of 15 frames giving 3 queries; the Granite decoder 2048 wide, 16 query and 4 key/value heads of 128, SwiGLU
4096, 100352 tokens, the head tied to the embedding, multipliers 12 (embedding), 1/128 (attention), 0.22
(residual), 8 (logits scaling), RoPE base 1e7. Kept: 4 conformer layers (the mid-stack self-conditioning
after the second) and 2 decoder layers, so that the float64 model and its float32 copy fit in one memory
slot. Weights as qwen_decoder.randomise draws them (activation norms printed).

Prompt: the chat-role layout our library writes for the default variant (system text, then the user turn
with the audio before the task sentence, then the assistant's role), rendered by the tokenizer's
apply_chat_template from a chat template of that layout (the released model's template is not at hand), then the processor expands <|audio|> to the number of audio
tokens its extractor gives and tokenizes. The audio rows replace the placeholders through the model's own
get_merged_audio_embeddings.

Features: the processor's (GraniteSpeechFeatureExtractor, float32); the float64 run is the same extractor
with its mel spectrogram in float64 on the float64 samples. Logits are divided by logits_scaling, as
GraniteForCausalLM and our library give them (GraniteSpeechForConditionalGeneration's head leaves them
unscaled; the arg-max is the same).

Cases: 30s (1500 encoder frames, 300 audio tokens) and 180s (the clip six times: 9000 frames, 1800 audio
tokens, rotary positions past 1850).

Writes into the cache folder (common.cache_dir("granite")) model-{F32,F16,Q8_0}.gguf converted by
tools/convert/granite_speech.py, and per case links to them, audio.wav and golden.gguf with the entries
common.py lists for: features ([frames, 160]), encoder ([frames, 1024]), proj ([audio tokens, 2048]),
logits (the prompt's last position), the greedy tokens with margins and text, and "prompt_length".
"""

import os

import numpy as np
import torch

import common  # noqa: E402
import qwen_decoder  # noqa: E402
from granite5_ctc import _Float64Spectrogram  # noqa: E402

import granite_speech as converter  # noqa: E402  (tools/convert)
import granite_speech_reference  # noqa: E402  (tools/reference)
from names import NameMap  # noqa: E402

FAMILY = "granite"
SEED = 20261219
STEPS = 24
SECONDS = (30, 180)
N_VOCAB = 100352
SPECIAL = {"<|pad|>": 100256, "<|end_of_text|>": 100257, "<|start_of_role|>": 100264, "<|end_of_role|>": 100265,
           "<|audio|>": 100351}
# The default variant's texts.
SYSTEM = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe."
TASK = "can you transcribe the speech into a written format?"
# The chat-role layout our library writes (granite_speech_reference.TEMPLATE drops the line feed after each
# turn); the released model's template is not at hand.
TEMPLATE = ("{%- for message in messages %}<|start_of_role|>{{ message['role'] }}<|end_of_role|>"
            "{{ message['content'] }}<|end_of_text|>\n{% endfor %}"
            "{%- if add_generation_prompt %}<|start_of_role|>assistant<|end_of_role|>{%- endif %}")
LAYOUT = (f"<|start_of_role|>system<|end_of_role|>{SYSTEM}<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>"
          f"<|audio|>{TASK}<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>")
ENCODER = dict(input_dim=160, num_layers=4, hidden_dim=1024, feedforward_mult=4, num_heads=8, dim_head=128,
               output_dim=42, context_size=200, max_pos_emb=512, dropout=0.0, conv_kernel_size=15,
               conv_expansion_factor=2)
PROJECTOR = dict(model_type="blip_2_qformer", hidden_size=1024, num_hidden_layers=2, num_attention_heads=16,
                 intermediate_size=4096, encoder_hidden_size=1024, cross_attention_frequency=1, hidden_act="gelu",
                 layer_norm_eps=1e-12, attention_probs_dropout_prob=0.0, hidden_dropout_prob=0.0)
TEXT = dict(model_type="granite", vocab_size=N_VOCAB, hidden_size=2048, intermediate_size=4096, num_hidden_layers=2,
            num_attention_heads=16, num_key_value_heads=4, max_position_embeddings=131072, rms_norm_eps=1e-5,
            rope_parameters=dict(rope_type="default", rope_theta=10000000.0), embedding_multiplier=12.0,
            logits_scaling=8.0, attention_multiplier=1.0 / 128, residual_multiplier=0.22, tie_word_embeddings=True,
            pad_token_id=SPECIAL["<|pad|>"], eos_token_id=SPECIAL["<|end_of_text|>"],
            bos_token_id=SPECIAL["<|end_of_text|>"])


def build():
    from transformers import GraniteSpeechConfig, GraniteSpeechForConditionalGeneration
    config = GraniteSpeechConfig(encoder_config=ENCODER, projector_config=PROJECTOR, text_config=TEXT, window_size=15,
                                 downsample_rate=5, has_lora_adapter=False, audio_token_index=SPECIAL["<|audio|>"],
                                 tie_word_embeddings=True)
    torch.manual_seed(SEED)
    model = GraniteSpeechForConditionalGeneration(config)
    for m in (model, model.model.language_model, model.model.projector.qformer):
        m.config._attn_implementation = "eager"
    # The Q-Former's LayerNorms keep the class's unit weights (randomise takes lower-case "norm" for norms).
    qwen_decoder.randomise(model, SEED, keep=("LayerNorm",))
    return model.eval()


def processor(tok):
    from transformers import GraniteSpeechFeatureExtractor, GraniteSpeechProcessor, PreTrainedTokenizerFast
    fast = PreTrainedTokenizerFast(tokenizer_object=tok, eos_token="<|end_of_text|>", pad_token="<|pad|>")
    return GraniteSpeechProcessor(audio_processor=GraniteSpeechFeatureExtractor(), tokenizer=fast,
                                  chat_template=TEMPLATE)


def maker_inputs(proc, samples):
    """The processor's prompt ids (placeholders expanded), its float32 features [frames, 160] and the
    float64 run's."""
    messages = [{"role": "system", "content": SYSTEM}, {"role": "user", "content": "<|audio|>" + TASK}]
    text = proc.tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=True,
                                              chat_template=TEMPLATE)
    out = proc(text=text, audio=torch.from_numpy(samples))
    fe = proc.audio_processor
    spectrogram = fe.mel_filters
    fe.mel_filters = _Float64Spectrogram(spectrogram, torch.from_numpy(samples.astype(np.float64))[None])
    try:
        wide = fe(torch.from_numpy(samples))["input_features"][0]
    finally:
        fe.mel_filters = spectrogram
    assert wide.dtype == torch.float64, wide.dtype
    return list(out["input_ids"][0]), wide.numpy(), np.asarray(out["input_features"][0], dtype=np.float64)


def reference(model, feats, prompt, dtype):
    scale = model.config.text_config.logits_scaling
    with torch.no_grad():
        audio = model.model.get_audio_features(torch.from_numpy(np.asarray(feats)).to(dtype)[None], return_dict=True)
        ids = torch.tensor([prompt])
        embeds = model.model.get_merged_audio_embeddings(ids, audio.pooler_output[0])
        first, tokens, margins = qwen_decoder.greedy(model, embeds, SPECIAL["<|end_of_text|>"], STEPS)
    return dict(encoder=audio.last_hidden_state[0].double().numpy(), proj=audio.pooler_output[0].double().numpy(),
                logits=first / scale, prompt=prompt, tokens=tokens, margins=[m / scale for m in margins])


def main():
    torch.set_num_threads(int(os.environ.get("REFERENCE_THREADS", "8")))
    family = common.cache_dir(FAMILY)
    stamp = common.digest([__file__, common.__file__, qwen_decoder.__file__, converter.__file__,
                           granite_speech_reference.__file__], extra=f"{SECONDS} {SEED}")
    cases = {s: family / f"{s}s" for s in SECONDS}
    if all(common.is_fresh(folder, stamp) for folder in cases.values()):
        print(FAMILY, "cached")
        return
    tok = qwen_decoder.tokenizer(SPECIAL, corpus=[SYSTEM, TASK], size=N_VOCAB, split=granite_speech_reference.GRANITE)
    model = build()
    state = model.state_dict()
    family.mkdir(parents=True, exist_ok=True)
    files = {t: family / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(state, model.config.to_dict(), str(path), tok.to_str(), file_type.lower(),
                          TEMPLATE)
    del state
    proc = processor(tok)
    inputs, goldens = {}, {}
    for s, folder in cases.items():
        folder.mkdir(parents=True, exist_ok=True)
        qwen_decoder.link_models(files, folder)
        x = qwen_decoder.case_speech(folder, s)
        prompt, wide, narrow = maker_inputs(proc, x)
        inputs[s] = ((wide, prompt), (narrow, prompt))
        goldens[s] = common.Golden(folder / "golden.gguf", f"{FAMILY}-real-geometry")
        goldens[s].features(wide, narrow)
    rules = NameMap(converter._expand(converter.RULES), [src for src, _ in converter._expand(converter.IGNORED)])

    def names(key):
        return None if key == "lm_head.weight" else rules.target(key)

    qwen_decoder.write_goldens(model, None, files, names, inputs, goldens,
                               lambda m, given, dtype: reference(m, *given, dtype), ("encoder", "proj", "logits"),
                               qwen_decoder.piece_bytes(tok, SPECIAL["<|end_of_text|>"]), load=common.load_stored)
    for folder in cases.values():
        common.write_stamp(folder, stamp)
    print("wrote", family)


if __name__ == "__main__":
    main()
