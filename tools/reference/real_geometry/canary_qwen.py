"""Canary-Qwen at the canary-qwen-2.5b geometry: transformers' ParakeetEncoder, an nn.Linear projection and
Qwen3ForCausalLM composed as tools/reference/canary_qwen_reference.py composes them, fed NeMo's own
preprocessor's features.

    canary_qwen.py              # writes <cache>/canary_qwen/30s/

Geometry: encoder as canary-1b-flash's FastConformer (1024 wide, 8 heads of 128, feed-forward 4096, kernel
9, 256 subsampling channels, 128 mel bands, no input scaling), 2 of its 32 blocks; projection 1024 to
2048; language model as Qwen3-1.7B (2048 wide, 16 query and 8 key/value heads of 128, SwiGLU 6144, RoPE
base 1e6, 40960 positions, 151936 tokens, head tied to the embedding), 2 of its 28 layers. The maker's
archive also holds a modality adapter between the encoder and the projection and a LoRA on the language
model; our model file has no adapter (so neither has this reference) and takes the language model with
the LoRA merged, which is what Qwen3ForCausalLM holds here. Encoder weights as
tools/reference/parakeet_reference.py draws them, the language model's as qwen_decoder.randomise.

The features are NeMo's AudioToMelSpectrogramPreprocessor as the released model sets it up
(frontend_maker_reference.nemo_pair, per-feature normalisation), every frame given to the encoder. The
prompt is the model's chat turn, "<|im_start|>user\\nTranscribe the following: " + the audio rows +
"<|im_end|>\\n<|im_start|>assistant\\n", the texts encoded by the vocabulary's tokenizer. Golden entries
(common.py): features [128, frames], encoder [1024, T] (as the library dumps it), proj [T, 2048], logits
(the prompt's last position), 24 greedy tokens with margins and text, prompt_length.
"""

import math
import sys

import numpy as np
import torch
from transformers import ParakeetEncoder, ParakeetEncoderConfig, Qwen3Config, Qwen3ForCausalLM

import common
import qwen_decoder

import canary_qwen as converter  # noqa: E402  (tools/convert, on the path through common)
import frontend_maker_reference as maker  # noqa: E402
import parakeet_reference  # noqa: E402

FAMILY = "canary_qwen"
SEED = 20261220
STEPS = 24
AUDIO_PIECE = "<|audio|>"
SPECIAL = {"<|endoftext|>": 151643, "<|im_start|>": 151644, "<|im_end|>": 151645, AUDIO_PIECE: 151669}
PREFIX_TEXT = "user\nTranscribe the following: "
ENCODER = dict(hidden_size=1024, num_hidden_layers=2, num_attention_heads=8, intermediate_size=4096,
               conv_kernel_size=9, subsampling_conv_channels=256, num_mel_bins=128, scale_input=False,
               dropout=0.0, dropout_positions=0.0, layerdrop=0.0, activation_dropout=0.0, attention_dropout=0.0)
LLM = dict(hidden_size=2048, intermediate_size=6144, num_hidden_layers=2, num_attention_heads=16,
           num_key_value_heads=8, head_dim=128, max_position_embeddings=40960, tie_word_embeddings=True,
           rms_norm_eps=1e-6, rope_parameters=dict(rope_type="default", rope_theta=1000000.0),
           vocab_size=qwen_decoder.N_VOCAB)


class Composed(torch.nn.Module):
    """The three pieces under the names the converter gives them."""

    def __init__(self, ids):
        super().__init__()
        self.encoder = ParakeetEncoder(ParakeetEncoderConfig(**ENCODER))
        self.encoder.config._attn_implementation = "eager"
        self.projection = torch.nn.Linear(ENCODER["hidden_size"], LLM["hidden_size"])
        config = Qwen3Config(eos_token_id=ids["<|im_end|>"], pad_token_id=ids["<|endoftext|>"], **LLM)
        config._attn_implementation = "eager"
        self.llm = Qwen3ForCausalLM(config)


def build(ids):
    torch.manual_seed(SEED)
    model = Composed(ids).eval()
    parakeet_reference.randomise(model.encoder, torch.Generator().manual_seed(SEED))
    qwen_decoder.randomise(model.llm, SEED)
    g = torch.Generator().manual_seed(SEED + 1)
    with torch.no_grad():
        model.projection.weight.copy_(torch.randn(model.projection.weight.shape, generator=g)
                                      / math.sqrt(ENCODER["hidden_size"]))
        model.projection.bias.copy_(0.02 * torch.randn(model.projection.bias.shape, generator=g))
    return model


def affixes(tok, ids):
    text = lambda s: tok.encode(s).ids
    prefix = [ids["<|im_start|>"]] + text(PREFIX_TEXT)
    suffix = [ids["<|im_end|>"]] + text("\n") + [ids["<|im_start|>"]] + text("assistant\n")
    return prefix, suffix


def reference(model, mel, ids, prefix, suffix, dtype):
    """Encoder, projection, prompt logits and greedy tokens on features [frames, 128], in `dtype`."""
    with torch.no_grad():
        enc = model.encoder(input_features=torch.from_numpy(mel).to(dtype)[None]).last_hidden_state[0]
        proj = model.projection(enc)
        prompt = prefix + [ids[AUDIO_PIECE]] * proj.shape[0] + suffix
        embeds = qwen_decoder.splice(model.llm, prompt, proj, ids[AUDIO_PIECE])
        first, tokens, margins = qwen_decoder.greedy(model.llm, embeds, ids["<|im_end|>"], STEPS)
    return dict(encoder=enc.T.double().numpy(), proj=proj.double().numpy(), logits=first, prompt=prompt,
                tokens=tokens, margins=margins)


def main():
    torch.set_num_threads(4)
    folder = common.cache_dir(FAMILY) / "30s"
    stamp = common.digest([__file__, common.__file__, qwen_decoder.__file__, converter.__file__, maker.__file__,
                           parakeet_reference.__file__], extra=f"{SEED}")
    if common.is_fresh(folder, stamp):
        print(FAMILY, "cached")
        return
    folder.mkdir(parents=True, exist_ok=True)
    tok = qwen_decoder.tokenizer(SPECIAL, corpus=[PREFIX_TEXT])
    pieces, merges, types = qwen_decoder.pieces(tok)
    ids = {p: i for i, p in enumerate(pieces)}
    prefix, suffix = affixes(tok, ids)
    model = build(ids)
    encoder_state = model.encoder.state_dict()
    llm_state = {k: v for k, v in model.llm.state_dict().items() if k != "lm_head.weight"}
    files = {t: folder / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert(encoder_state, model.encoder.config.to_dict(), model.projection.state_dict(), llm_state,
                          model.llm.config.to_dict(), str(path), pieces, merges, file_type.lower(), types,
                          audio_locator=AUDIO_PIECE, variant="canary-qwen-2.5b-geometry")
    names = converter.NameMap(converter.ENCODER_RULES + converter.PROJECTION_RULES + converter.LLM_RULES,
                              converter.IGNORED).target

    x = qwen_decoder.case_speech(folder, 30)
    f32, f64 = maker.nemo_pair("per_feature")(x.astype(np.float64))
    golden = common.Golden(folder / "golden.gguf", f"{FAMILY}-real-geometry")
    golden.features(f64.T, f32.T)  # band-major [128, frames], as the library dumps them
    qwen_decoder.write_goldens(model, None, files, names, {"30s": (f64, f32)}, {"30s": golden},
                               lambda m, mel, dtype: reference(m, mel, ids, prefix, suffix, dtype),
                               ("encoder", "proj", "logits"), qwen_decoder.piece_bytes(tok, ids["<|im_end|>"]),
                               load=common.load_stored)
    common.write_stamp(folder, stamp)
    print("wrote", folder)


if __name__ == "__main__":
    main()
