"""Model files at full size for the speed measurement, written without holding the model in memory: each
checkpoint is written in its maker's layout one tensor at a time (random_checkpoint.py) and converted by
the application's converter, which reads it a tensor at a time. Widths and depths are the
published ones; where a maker's config was not at hand they are recalled (said so per model).

Each maker takes the geometry's folder and returns the path of its Q8_0 file.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import random_checkpoint

ROOT = Path(__file__).resolve().parents[2]


def load_module(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def real_geometry(name):
    return load_module(f"real_geometry_{name}", ROOT / "tools" / "reference" / "real_geometry" / f"{name}.py")


def bench_module(name):
    return load_module(name, ROOT / "bench" / f"{name}.py")


def brain_float():
    import torch

    return torch.bfloat16


def converted(family, write):
    """A maker that writes the checkpoint with `write(source)` and converts it with the application's
    converter (bench/model_convert_bench); the checkpoint is deleted once the file is written."""
    def make(folder):
        source = folder / "source"
        if source.exists():
            shutil.rmtree(source)
        path = folder / "model-Q8_0.gguf"
        build = Path(os.environ.get("SONVERA_BUILD", ROOT / "build" / "release"))
        try:
            write(source)
            subprocess.run([str(build / "bench" / "model_convert_bench"), family, str(source), "Q8_0", str(path)],
                           check=True)
        finally:
            shutil.rmtree(source, ignore_errors=True)
        return path
    return make


# Raised on the blank's output bias of a random transducer, so that it emits a token on about one frame in
# three, as a trained one does on speech; left alone it emits the symbol limit on every frame.
BLANK_LIFT = 3.5


def blank_lifted(name, tensor):
    if name == "joint.head.bias":
        tensor[-1] += BLANK_LIFT


def parakeet(model_class, config_class, encoder=None, **config):
    """A transformers Parakeet or cache-aware streaming checkpoint: the class's defaults (the released 0.6B
    models' geometry) with `encoder` and `config` changed."""
    def write(source):
        import transformers

        cfg = getattr(transformers, config_class)(encoder_config=encoder or {}, **config)
        random_checkpoint.write(lambda: getattr(transformers, model_class)(cfg), source, brain_float(),
                                adjust=blank_lifted)
    return converted("parakeet", write)


QWEN3_ASR = {  # Qwen3-ASR-1.7B: a 24-block encoder 1024 wide, and Qwen3-1.7B
    "1.7b": (dict(encoder_layers=24, d_model=1024, encoder_attention_heads=16, encoder_ffn_dim=4096,
                  output_dim=2048),
             dict(hidden_size=2048, intermediate_size=6144, num_hidden_layers=28)),
}


def qwen3_asr(size):
    def write(source):
        from transformers import Qwen3ASRConfig, Qwen3ASRForConditionalGeneration

        rg = real_geometry("qwen3_asr")
        audio, text = QWEN3_ASR[size]
        rg.AUDIO.update(audio)
        rg.TEXT.update(text)
        tok = rg.qwen_decoder.tokenizer(rg.SPECIAL)
        ids = tok.get_vocab()
        config = Qwen3ASRConfig(audio_config=rg.AUDIO, text_config=rg.TEXT, audio_token_id=ids["<|audio_pad|>"],
                                eos_token_id=ids["<|im_end|>"], pad_token_id=ids["<|endoftext|>"])
        random_checkpoint.write(lambda: Qwen3ASRForConditionalGeneration(config), source, brain_float())
        tok.save(str(source / "tokenizer.json"))
    return converted("qwen3_asr", write)


def cohere(source):
    """The class's defaults with every block: 48 encoder blocks, 8 decoder layers (the real-geometry
    generator's widths)."""
    from tokenizers import Tokenizer, models
    from transformers import CohereAsrConfig, CohereAsrFeatureExtractor, CohereAsrForConditionalGeneration

    rg = real_geometry("cohere")
    c = rg.CASES["transcribe"]
    encoder = dict(c["encoder"], num_hidden_layers=48)
    decoder = dict(c["decoder"], num_hidden_layers=8)
    pieces = rg.vocabulary(c["pieces"])
    ids = {p: i for i, p in enumerate(pieces)}
    config = CohereAsrConfig(encoder_config=encoder, vocab_size=c["pieces"], tie_word_embeddings=True,
                             pad_token_id=ids["<pad>"], eos_token_id=ids["<|endoftext|>"],
                             bos_token_id=ids["<|startoftranscript|>"],
                             decoder_start_token_id=ids["<|startoftranscript|>"], **decoder)
    random_checkpoint.write(lambda: CohereAsrForConditionalGeneration(config), source, brain_float())
    Tokenizer(models.Unigram([(p, 0.0) for p in pieces], unk_id=0)).save(str(source / "tokenizer.json"))
    CohereAsrFeatureExtractor(feature_size=encoder["num_mel_bins"]).save_pretrained(source)


def voxtral(source):
    """Voxtral-Mini-3B-2507: the real-geometry generator's widths with all 32 encoder and 30 decoder layers."""
    from transformers import VoxtralConfig, VoxtralForConditionalGeneration, WhisperFeatureExtractor

    rg = real_geometry("voxtral")
    audio = dict(rg.AUDIO, num_hidden_layers=32)
    text = dict(rg.TEXT, num_hidden_layers=30)
    tok = rg.qwen_decoder.tokenizer(rg.SPECIAL, ["lang:en", "lang:de", "Translate this to German."],
                                    size=rg.VOCAB, split=rg.voxtral_reference.TEKKEN, first=1000)
    config = VoxtralConfig(audio_config=audio, text_config=text, audio_token_id=tok.get_vocab()["[AUDIO]"],
                           projector_hidden_act="gelu")
    random_checkpoint.write(lambda: VoxtralForConditionalGeneration(config), source, brain_float())
    tok.save(str(source / "tokenizer.json"))
    WhisperFeatureExtractor(feature_size=audio["num_mel_bins"]).save_pretrained(source)


def voxtral_realtime(source):
    """Voxtral-Mini-4B-Realtime-2602: the configuration's defaults, which are the released model's (32
    encoder layers 1280 wide, 26 decoder layers 3072 wide), with the benchmark's vocabulary."""
    from transformers import (VoxtralRealtimeConfig, VoxtralRealtimeFeatureExtractor,
                              VoxtralRealtimeForConditionalGeneration)

    bench = bench_module("voxtral_realtime_vs_transformers")
    config = VoxtralRealtimeConfig(text_config=dict(bos_token_id=1, eos_token_id=2, pad_token_id=bench.PAD_ID))
    random_checkpoint.write(lambda: VoxtralRealtimeForConditionalGeneration(config), source, brain_float())
    bench.tokenizer(config.text_config.vocab_size).save(str(source / "tokenizer.json"))
    VoxtralRealtimeFeatureExtractor().save_pretrained(source)


GRANITE = {  # decoder widths; encoder and Q-Former as the benchmark recalls the 2B models
    # Granite Speech 4.1 2B: the benchmark's widths with all 40 decoder layers (recalled, not checked).
    "4.1-2b": dict(hidden_size=2048, intermediate_size=8192, num_hidden_layers=40, num_attention_heads=32,
                   num_key_value_heads=8, vocab_size=49160),
    # Granite 4.0 1B speech: granite-4.0-1b's decoder, 2048 wide with 40 layers, 16/4 heads, SwiGLU 4096,
    # 100352 pieces (recalled, not checked).
    "4.0-1b": dict(hidden_size=2048, intermediate_size=4096, num_hidden_layers=40, num_attention_heads=16,
                   num_key_value_heads=4, vocab_size=100352),
}


def granite_tokenizer(vocab_size, bench):
    """The benchmark's made-up byte-level vocabulary at `vocab_size` pieces."""
    import json

    text, _ = bench.tokenizer_json()
    spec = json.loads(text)
    vocab = spec["model"]["vocab"]
    for i in range(len(vocab), vocab_size):
        vocab[f"w{i}"] = i
    for p in [p for p, i in vocab.items() if i >= vocab_size]:
        del vocab[p]
    return json.dumps(spec), vocab


def granite_speech(size):
    def write(source):
        from transformers import GraniteSpeechConfig, GraniteSpeechForConditionalGeneration

        bench = bench_module("granite_vs_transformers")
        text = GRANITE[size]
        tokenizer, vocab = granite_tokenizer(text["vocab_size"], bench)
        config = GraniteSpeechConfig(
            encoder_config=dict(input_dim=160, num_layers=16, hidden_dim=1024, feedforward_mult=4, num_heads=8,
                                dim_head=128, output_dim=256, context_size=200, max_pos_emb=512,
                                conv_kernel_size=15, conv_expansion_factor=2),
            projector_config=dict(model_type="blip_2_qformer", hidden_size=1024, num_hidden_layers=2,
                                  num_attention_heads=16, intermediate_size=4096, encoder_hidden_size=1024,
                                  cross_attention_frequency=1, layer_norm_eps=1e-12),
            text_config=dict(model_type="granite", max_position_embeddings=4096, rms_norm_eps=1e-5,
                             embedding_multiplier=12.0, logits_scaling=8.0, attention_multiplier=0.0078125,
                             residual_multiplier=0.22, tie_word_embeddings=True,
                             eos_token_id=vocab["<|end_of_text|>"], pad_token_id=vocab["<|pad|>"], **text),
            window_size=15, downsample_rate=5, has_lora_adapter=False, audio_token_index=vocab["<|audio|>"])
        random_checkpoint.write(lambda: GraniteSpeechForConditionalGeneration(config), source, brain_float())
        (source / "tokenizer.json").write_text(tokenizer)
    return converted("granite_speech", write)


def granite_speech_nar(source):
    """Granite Speech 4.1 2B NAR: the NAR benchmark's widths with all 40 decoder layers, saved as the
    composition's plain state dict (its tied head kept as a copy)."""
    import json

    from tokenizers import Tokenizer, decoders, models, pre_tokenizers

    bench = bench_module("granite_speech_nar_vs_composition")
    sys.path.insert(0, str(ROOT / "tools" / "reference"))
    import granite_speech_nar_reference as ref

    text = dict(bench.TEXT, num_hidden_layers=40)
    random_checkpoint.write(
        lambda: ref.Composition(bench.ENCODER, bench.PROJECTOR, text, bench.LAYER_INDICES, bench.WINDOW,
                                bench.RATE), source, brain_float(), keep_tied=True, config=False)
    config = dict(encoder_config=bench.ENCODER, projector_config=bench.PROJECTOR, text_config=text,
                  layer_indices=bench.LAYER_INDICES, window_size=bench.WINDOW, downsample_rate=bench.RATE,
                  bpe_pool_window=bench.POOL, bpe_blank_id=0)
    (source / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    vocab = text["vocab_size"]
    pieces = ["<pad>", "<s>", "</s>"] + [("\u2581" if i % 3 == 0 else "") + f"w{i}" for i in range(3, vocab)]
    unigram = Tokenizer(models.Unigram([(p, 0.0 if i < 3 else -float(i)) for i, p in enumerate(pieces)], unk_id=0))
    unigram.pre_tokenizer = pre_tokenizers.Metaspace()
    unigram.decoder = decoders.Metaspace()
    unigram.save(str(source / "tokenizer.json"))


def canary_qwen(folder):
    """Canary-Qwen 2.5B: the benchmark's widths with every layer (a 32-block FastConformer, as in the Canary
    1B Flash encoder it starts from, and Qwen3-1.7B's 28 layers). The application's converter reads no
    layout of this model, so the Python converter writes it, each tensor drawn when it is written."""
    import numpy as np
    import torch
    from gguf import quants
    from transformers import ParakeetEncoder, ParakeetEncoderConfig, Qwen3Config, Qwen3ForCausalLM

    import canary_qwen as converter
    from names import NameMap

    bench = bench_module("canary_qwen_vs_transformers")
    encoder_config = ParakeetEncoderConfig(**dict(bench.ENCODER, num_hidden_layers=32))
    llm_config = Qwen3Config(eos_token_id=bench.ids()["<|im_end|>"], **dict(bench.LLM, num_hidden_layers=28))
    with torch.device("meta"):
        encoder = ParakeetEncoder(encoder_config)
        llm = Qwen3ForCausalLM(llm_config)
    generator = torch.Generator().manual_seed(0)

    def lazy(model, prefix):
        return {f"{prefix}{n}": (n, t) for n, t in random_checkpoint.unique_tensors(model)}

    state = {**lazy(encoder, "encoder."), **lazy(llm, "llm."),
             "projection.weight": ("weight", torch.empty(2048, 1024, device="meta")),
             "projection.bias": ("bias", torch.empty(2048, device="meta"))}

    class Drawn(dict):
        """Our names to tensors drawn on first reading, so that one is held at a time."""

        def __getitem__(self, name):
            source, t = dict.__getitem__(self, name)
            value = random_checkpoint.value(source, tuple(t.shape), torch.float32, generator)
            return value.numpy()

        def items(self):
            return ((k, self[k]) for k in self.keys())

    def tensors_of(merged):
        renamed = NameMap(converter.ENCODER_RULES + converter.PROJECTION_RULES + converter.LLM_RULES,
                          converter.IGNORED).rename(merged)
        return Drawn(renamed)

    whole = quants.quantize

    def by_rows(data, kind):
        """Quantised a block of rows at a time: the whole vocabulary table at once is a float64 copy."""
        if data.ndim < 2 or data.shape[0] <= 8192:
            return whole(data, kind)
        return np.concatenate([whole(data[i:i + 8192], kind) for i in range(0, data.shape[0], 8192)])

    converter.tensors_of = tensors_of
    quants.quantize = by_rows
    pieces = bench.pieces()
    types = [1] * 256 + [3, 3, 3, 3, 1, 1] + [1] * (len(pieces) - 262)
    path = folder / "model-Q8_0.gguf"
    converter.convert({k[len("encoder."):]: v for k, v in state.items() if k.startswith("encoder.")},
                      encoder_config.to_dict(), {"weight": state["projection.weight"], "bias": state["projection.bias"]},
                      {k[len("llm."):]: v for k, v in state.items() if k.startswith("llm.")}, llm_config.to_dict(),
                      str(path), pieces, ["u s"], "q8_0", types, variant="speed-canary-qwen-2.5b")
    return path
