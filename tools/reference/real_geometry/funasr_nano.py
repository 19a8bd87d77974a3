"""FunASR-Nano at the Fun-ASR-Nano-2512 geometry, against FunASR's own FunASRNano (its SenseVoice encoder,
its transformer adaptor and the transformers Qwen3 it wraps), FunASR's WavFrontend and the prompt FunASR's
data_load_speech lays out.

    tools/reference/.venv/bin/python tools/reference/real_geometry/funasr_nano.py

Geometry (tools/reference/funasr_fixtures.NANO_2512): encoder 80 mel bands stacked 7 every 6 frames (560
inputs), 512 wide, 4 heads of 128, feed-forward 2048, memory kernel 11; adaptor 512 -> 2048 -> 1024, then
blocks 1024 wide with 8 heads of 128 and a feed-forward of 256; Qwen3-0.6B decoder 1024 wide, 16 query and
8 key/value heads of 128, SwiGLU 3072, RoPE base 1e6, 40960 positions, 151936 tokens (tied head). Kept: 16 of
the encoder's 50 transcription layers and 4 of its 20 timestamp layers, both adaptor blocks, 4 of the
decoder's 28 layers. Weights: encoder and adaptor as parakeet_reference.randomise draws them, the decoder
as qwen_decoder.randomise (activation norms printed).

The model is saved as FunASR publishes it (model.pt, config.yaml, Qwen3-0.6B/ with config.json and
tokenizer.json) and converted from that folder by tools/convert/funasr_nano.py, as a released model is.

Front end: FunASR's WavFrontend at the model's settings with dither 0 (its default of 1 adds random noise;
the model file says 0), on the samples as FunASR reads them; kaldi's mel triangles are replaced by ours
(frontend_goldens.hz_linear_mel_banks) and the generator prints how far kaldi's own move the features. The
float64 run is WavFrontend's code with its float32 casts made float64.

Prompt: FunASR's data_load_speech on the messages FunASR's inference builds for itn off and language auto
(our default run: "语音转写，不进行文本规整："), which splits the text at the speech marker, encodes each side
and puts ceil(T/8) placeholders between. The first ceil(T/8) adaptor rows replace them, as FunASR's
inference_prepare splices them.

SenseVoice's LayerNorm computes in float32 whatever its input; the float64 run computes it in float64 (the
float32 run is unchanged by this).

Cases: 30s and 180s (the clip six times: 3000 feature frames, 375 audio tokens). The family takes hours of
audio (40960 positions at 480 ms a token); full attention over the encoder's frames makes longer inputs too
large for the float64 reference, so the decoder's chunked prefill past 2048 prompt positions (more than 16
minutes of audio) is not reached here.

Writes into the cache folder (common.cache_dir("funasr_nano")) source/, model-{F32,F16,Q8_0}.gguf and per
case links to them, audio.wav and golden.gguf with the entries common.py lists for: features ([frames, 560]),
encoder (after the timestamp layers' norm, [frames, 512]), adaptor ([frames, 1024], every row), logits (the
prompt's last position), the greedy tokens with margins and text, and "prompt_length".
"""

import os
import sys

import numpy as np
import torch

import common  # noqa: E402
import qwen_decoder  # noqa: E402

import frontend_goldens  # noqa: E402  (tools/reference, on the path through common)
import funasr_fixtures  # noqa: E402
import parakeet_reference  # noqa: E402
from frontend_maker_reference import float64_modules  # noqa: E402
import funasr_nano as converter  # noqa: E402  (tools/convert)
from names import NameMap  # noqa: E402

FAMILY = "funasr_nano"
SEED = 20261219
STEPS = 24
SECONDS = (30, 180)
SPECIAL = {"<|endoftext|>": 151643, "<|im_start|>": 151644, "<|im_end|>": 151645}
SYSTEM = "You are a helpful assistant."
USER = "语音转写，不进行文本规整："  # FunASR's inference with itn off, language auto
GEOMETRY = dict(funasr_fixtures.NANO_2512, encoder=dict(funasr_fixtures.NANO_2512["encoder"], blocks=16, tp_blocks=4),
                llm=dict(funasr_fixtures.NANO_2512["llm"], num_hidden_layers=4))


def compute_layer_norm_in_input_type():
    from funasr.models.sense_voice import model as sense_voice
    sense_voice.LayerNorm.forward = torch.nn.LayerNorm.forward


def source_folder(folder, tok):
    """FunASR's published folder for the random model; returns the model (float32)."""
    llm_dir = folder / converter.LLM_DIR
    llm_dir.mkdir(parents=True, exist_ok=True)
    tok.save(str(llm_dir / "tokenizer.json"))
    funasr_fixtures.llm_settings(llm_dir, GEOMETRY["llm"], SPECIAL["<|endoftext|>"], SPECIAL["<|im_end|>"])
    cfg = funasr_fixtures.nano_config(GEOMETRY, converter.LLM_DIR)
    torch.manual_seed(SEED)
    model = funasr_fixtures.nano_model(cfg, GEOMETRY, llm_dir)
    model.llm.config._attn_implementation = "eager"
    generator = torch.Generator().manual_seed(SEED)
    parakeet_reference.randomise(model.audio_encoder, generator)
    parakeet_reference.randomise(model.audio_adaptor, generator)
    qwen_decoder.randomise(model.llm, SEED)
    funasr_fixtures.save_nano(folder, model, cfg)
    return model.eval(), cfg


def wav_frontend(cfg):
    from funasr.frontends.wav_frontend import WavFrontend
    return WavFrontend(**dict(cfg["frontend_conf"], dither=0.0))


def features(frontend, samples):
    """(float64, float32) WavFrontend features [frames, 560] with our mel triangles."""
    import torchaudio.compliance.kaldi as kaldi

    def run(dtype):
        x = torch.from_numpy(samples.astype(dtype))[None]
        with torch.no_grad():
            feats, _ = frontend(x, [x.shape[1]])
        return feats[0].numpy()

    def wide():
        with float64_modules("funasr.frontends.wav_frontend"):
            out = run(np.float64)
        assert out.dtype == np.float64, out.dtype
        return out

    own = wide()
    original = kaldi.get_mel_banks
    kaldi.get_mel_banks = frontend_goldens.hz_linear_mel_banks
    try:
        f64, f32 = wide(), run(np.float32).astype(np.float64)
    finally:
        kaldi.get_mel_banks = original
    print(f"kaldi's own mel triangles move the features by up to {np.abs(own - f64).max():.3g}", flush=True)
    return f64, f32


class _Ids:
    """The tokenizer as FunASR's data_load_speech calls it."""

    def __init__(self, tok):
        self.tok = tok

    def encode(self, text):
        return self.tok.encode(text).ids


def maker_prompt(model, tok, frontend, samples):
    """FunASR's prompt ids (placeholders 0), the first placeholder's index and their count."""
    messages = [{"role": "system", "content": SYSTEM},
                {"role": "user", "content": f"{USER}<|startofspeech|>!!<|endofspeech|>",
                 "audio": torch.from_numpy(samples)},
                {"role": "assistant", "content": "null"}]
    out = model.data_load_speech(model.data_template(messages), _Ids(tok), frontend)
    return out["source_ids"][0].tolist(), int(out["fbank_beg"][0, 0]), int(out["fake_token_len"][0, 0])


def reference(model, feats, prompt, eos, dtype):
    ids, begin, n_audio = prompt
    x = torch.from_numpy(np.asarray(feats)).to(dtype)[None]
    with torch.no_grad():
        encoder, lengths = model.audio_encoder(x.clone(), torch.tensor([x.shape[1]]))  # scales its input in place
        adaptor, _ = model.audio_adaptor(encoder, lengths)
        embeds = model.llm.get_input_embeddings()(torch.tensor([ids])).clone()
        embeds[0, begin:begin + n_audio] = adaptor[0, :n_audio]
        first, tokens, margins = qwen_decoder.greedy(model.llm, embeds, eos, STEPS)
    return dict(encoder=encoder[0].double().numpy(), adaptor=adaptor[0].double().numpy(), logits=first, prompt=ids,
                tokens=tokens, margins=margins)


def main():
    torch.set_num_threads(int(os.environ.get("REFERENCE_THREADS", "8")))
    family = common.cache_dir(FAMILY)
    stamp = common.digest([__file__, common.__file__, qwen_decoder.__file__, converter.__file__,
                           funasr_fixtures.__file__, parakeet_reference.__file__, frontend_goldens.__file__],
                          extra=f"{SECONDS} {SEED}")
    cases = {s: family / f"{s}s" for s in SECONDS}
    if all(common.is_fresh(folder, stamp) for folder in cases.values()):
        print(FAMILY, "cached")
        return
    compute_layer_norm_in_input_type()
    tok = qwen_decoder.tokenizer(SPECIAL, corpus=[SYSTEM, USER])
    source = family / "source"
    model, cfg = source_folder(source, tok)
    files = {t: family / f"model-{t}.gguf" for t in common.FILE_TYPES}
    for file_type, path in files.items():
        converter.convert_funasr(str(source), str(path), file_type.lower())
    frontend = wav_frontend(cfg)
    eos = SPECIAL["<|im_end|>"]
    inputs, goldens = {}, {}
    for s, folder in cases.items():
        folder.mkdir(parents=True, exist_ok=True)
        qwen_decoder.link_models(files, folder)
        x = qwen_decoder.case_speech(folder, s)
        wide, narrow = features(frontend, x)
        prompt = maker_prompt(model, tok, frontend, x)
        inputs[s] = ((wide, prompt), (narrow, prompt))
        goldens[s] = common.Golden(folder / "golden.gguf", f"{FAMILY}-real-geometry")
        goldens[s].features(wide, narrow)
    rules = NameMap(converter.FUNASR_RULES, [converter.FUNASR_HEAD])

    def names(key):
        try:
            return rules.target(key)
        except KeyError:
            return None

    qwen_decoder.write_goldens(model, None, files, names, inputs, goldens,
                               lambda m, given, dtype: reference(m, *given, eos, dtype),
                               ("encoder", "adaptor", "logits"), qwen_decoder.piece_bytes(tok, eos),
                               load=common.load_stored)
    for folder in cases.values():
        common.write_stamp(folder, stamp)
    print("wrote", family)


if __name__ == "__main__":
    sys.exit(main())
