"""Writes the checkpoint converter's test fixtures (src/model_convert/tests/fixtures).

    tools/reference/.venv/bin/python tools/convert/make_fixtures.py

Each family gets a seeded random-weight model at a tiny geometry, saved by the maker's own library in its
published layout (transformers `save_pretrained`, with the tokenizer saved beside it by `tokenizers` /
transformers), and the Python converter's output for every type, kept as a manifest (the file's SHA-256
and, per metadata key and tensor, its type, shape and digest) that the C++ converter's output must match.
`safetensors/` holds small files written by the `safetensors` package with the values they hold.
"""

import hashlib
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

import gguf
import numpy as np
import torch

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
OUT = ROOT / "src" / "model_convert" / "tests" / "fixtures"
sys.path.insert(0, str(HERE))

torch.set_num_threads(2)


def manifest(path):
    """What the C++ test compares: the whole file's digest, the keys in order and each tensor on its own."""
    data = Path(path).read_bytes()
    reader = gguf.GGUFReader(path)
    keys = [field.name for field in reader.fields.values() if not field.name.startswith("GGUF.")]
    tensors = [{"name": t.name, "type": t.tensor_type.name, "ne": [int(n) for n in t.shape],
                "sha256": hashlib.sha256(bytes(t.data)).hexdigest()} for t in reader.tensors]
    return {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data), "keys": keys, "tensors": tensors}


def write_manifest(gguf_path, out_path):
    out_path.write_text(json.dumps(manifest(gguf_path), indent=1) + "\n")


def expected_outputs(converter, source, base):
    """The manifests of what a tools/convert module writes from `source` in each type."""
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            state, config = converter._load_dir(str(source))
            path = os.path.join(d, "m.gguf")
            converter.convert(state, config, path, weight_type, model_dir=str(source))
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


def randomise(model, seed, scale=0.2):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.ndim == 1 and ("norm" in name) and name.endswith(("weight", "gamma")):
                p.copy_(1.0 + scale * torch.randn(p.shape, generator=g))
            else:
                p.copy_(scale * torch.randn(p.shape, generator=g))


def fresh(path):
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)
    return path


# Safetensors files as the package writes them, and the values they hold.
def safetensors_fixtures():
    from safetensors.torch import save_file

    out = fresh(OUT / "safetensors")
    g = torch.Generator().manual_seed(5)
    tensors = {
        "f32": torch.randn(2, 3, generator=g),
        "f16": torch.randn(5, generator=g).to(torch.float16),
        "bf16": torch.randn(2, 2, generator=g).to(torch.bfloat16),
        "f64": torch.tensor([1.5, -2.25], dtype=torch.float64),
        "i64": torch.tensor([[3, -4, 5]], dtype=torch.int64),
        "boolean": torch.tensor([True, False, True]),
        "scalar": torch.tensor(7.0),
        "empty": torch.zeros(0, 4),
    }
    save_file(tensors, out / "mixed.safetensors", metadata={"format": "pt"})
    expected = {name: {"shape": list(t.shape), "values": [float(v) for v in t.float().flatten().tolist()]}
                for name, t in tensors.items()}
    (out / "mixed.json").write_text(json.dumps(expected, indent=1) + "\n")


# Whisper: transformers WhisperForConditionalGeneration with a byte-level BPE tokenizer.
def whisper_tokenizer(vocab_size):
    """A WhisperTokenizerFast over 40 byte-level pieces and a few merges, then the special pieces."""
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers
    from transformers import WhisperTokenizerFast

    import whisper

    byte_chars = [c for c, b in sorted(whisper._byte_decoder().items(), key=lambda kv: kv[1])]
    base = [byte_chars[b] for b in range(ord("a"), ord("z") + 1)] + ["Ġ", "."]
    merges = [("t", "h"), ("th", "e"), ("Ġ", "a"), ("Ġ", "the")]
    vocab = {p: i for i, p in enumerate(base)}
    for a, b in merges:
        vocab[a + b] = len(vocab)
    bpe = Tokenizer(models.BPE(vocab=vocab, merges=merges))
    bpe.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    bpe.decoder = decoders.ByteLevel()
    specials = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|translate|>", "<|transcribe|>",
                "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]
    tok = WhisperTokenizerFast(tokenizer_object=bpe, unk_token="<|endoftext|>", bos_token="<|endoftext|>",
                               eos_token="<|endoftext|>")
    tok.add_special_tokens({"additional_special_tokens": specials[1:]})
    tok.add_tokens([f"<|{i * 0.02:.2f}|>" for i in range(vocab_size - len(tok))])
    assert len(tok) == vocab_size, len(tok)
    return tok


def whisper_model(vocab_size):
    from transformers import WhisperConfig, WhisperForConditionalGeneration

    cfg = WhisperConfig(vocab_size=vocab_size, num_mel_bins=16, d_model=32, encoder_layers=2, decoder_layers=1,
                        encoder_attention_heads=2, decoder_attention_heads=2, encoder_ffn_dim=32,
                        decoder_ffn_dim=32, max_source_positions=12, max_target_positions=16,
                        decoder_start_token_id=33, pad_token_id=32, bos_token_id=32, eos_token_id=32,
                        suppress_tokens=[1, 2, 40], begin_suppress_tokens=[32])
    torch.manual_seed(11)
    m = WhisperForConditionalGeneration(cfg)
    randomise(m, 11)
    m.proj_out.weight = m.model.decoder.embed_tokens.weight
    return m


def whisper_fixtures():
    import whisper

    vocab_size = 56
    tok = whisper_tokenizer(vocab_size)
    model = whisper_model(vocab_size)
    model.config.decoder_start_token_id = tok.convert_tokens_to_ids("<|startoftranscript|>")
    model.generation_config.decoder_start_token_id = model.config.decoder_start_token_id
    base = fresh(OUT / "whisper")
    # Half precision and sharded with an index, as the larger Whisper checkpoints are published.
    source = base / "source"
    model.to(torch.float16).save_pretrained(source, max_shard_size="20KB")
    tok.save_pretrained(source)
    assert (source / "model.safetensors.index.json").exists()
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            state, desc = whisper.load_transformers(str(source))
            [path] = whisper.convert(state, desc, str(source / "tokenizer.json"), os.path.join(d, "m"), [weight_type],
                                     "whisper", None)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


# Moonshine: a LLaMA-style BPE vocabulary with byte fallback, as both Moonshine families publish.
def moonshine_tokenizer(vocab_size, extra_specials=()):
    from tokenizers import Tokenizer, decoders, models, normalizers
    from transformers import PreTrainedTokenizerFast

    pieces = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(10)]
    pieces += ["▁" + c for c in "abcdefghij"] + list("abcdefghijklmnop") + ["▁the", "▁dog"]
    vocab = {p: i for i, p in enumerate(pieces)}
    bpe = Tokenizer(models.BPE(vocab=vocab, merges=[], unk_token="<unk>", byte_fallback=True, fuse_unk=True))
    bpe.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
    bpe.decoder = decoders.Sequence([decoders.Replace("▁", " "), decoders.ByteFallback(), decoders.Fuse()])
    tok = PreTrainedTokenizerFast(tokenizer_object=bpe, unk_token="<unk>", bos_token="<s>", eos_token="</s>")
    if extra_specials:
        tok.add_special_tokens({"additional_special_tokens": list(extra_specials)})
    assert len(tok) <= vocab_size, len(tok)
    return tok


def moonshine_streaming_fixtures():
    import moonshine_streaming
    from transformers import MoonshineStreamingConfig, MoonshineStreamingForConditionalGeneration

    vocab_size = 48
    cfg = MoonshineStreamingConfig(
        encoder_config=dict(hidden_size=32, intermediate_size=32, num_hidden_layers=2, num_attention_heads=2,
                            num_key_value_heads=2, sliding_windows=[[4, 2], [3, 0]]),
        vocab_size=vocab_size, hidden_size=32, intermediate_size=32, num_hidden_layers=1, num_attention_heads=2,
        num_key_value_heads=2, max_position_embeddings=64, decoder_start_token_id=1, bos_token_id=1,
        eos_token_id=2, pad_token_id=0)
    torch.manual_seed(13)
    model = MoonshineStreamingForConditionalGeneration(cfg)
    randomise(model, 13)
    tok = moonshine_tokenizer(vocab_size, extra_specials=[f"<<ST_{i}>>" for i in range(vocab_size - 41)])
    base = fresh(OUT / "moonshine_streaming")
    source = base / "source"
    model.to(torch.float16).save_pretrained(source)
    tok.save_pretrained(source)
    expected_outputs(moonshine_streaming, source, base)


def moonshine_fixtures():
    import moonshine
    from transformers import MoonshineConfig, MoonshineForConditionalGeneration

    vocab_size = 48
    cfg = MoonshineConfig(vocab_size=vocab_size, hidden_size=32, intermediate_size=32, encoder_num_hidden_layers=1,
                          decoder_num_hidden_layers=1, encoder_num_attention_heads=2, decoder_num_attention_heads=2,
                          max_position_embeddings=64, pad_token_id=2)
    torch.manual_seed(17)
    model = MoonshineForConditionalGeneration(cfg)
    randomise(model, 17)
    base = fresh(OUT / "moonshine")
    source = base / "source"
    # Brain-float weights: the smallest fixture, and the reader's BF16 path end to end.
    model.to(torch.bfloat16).save_pretrained(source)
    moonshine_tokenizer(vocab_size).save_pretrained(source)
    expected_outputs(moonshine, source, base)


# Cohere ASR: a SentencePiece vocabulary holding the prompt's pieces. cohere/ has the processor as
# transformers saves it (tokenizer.json, processor_config.json); cohere_spm/ the SentencePiece
# tokenizer.model transformers builds its tokenizer from, with F16 weights.
COHERE_SPECIAL = ["<|nospeech|>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|emo:undefined|>",
                  "<|en|>", "<|ar|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]


def cohere_sentencepiece(folder, vocab_size):
    import sentencepiece as spm

    lines = ["the quick brown fox jumps over the lazy dog", "hello world this is a small test of speech"] * 20
    spm.SentencePieceTrainer.train(sentence_iterator=iter(lines), model_prefix=str(folder / "tokenizer"),
                                   vocab_size=vocab_size, model_type="bpe", unk_id=0, pad_id=1, bos_id=-1, eos_id=-1,
                                   user_defined_symbols=COHERE_SPECIAL, hard_vocab_limit=True, minloglevel=2,
                                   character_coverage=1.0, normalization_rule_name="identity")
    (folder / "tokenizer.vocab").unlink()
    (folder / "tokenizer_config.json").write_text(json.dumps({"tokenizer_class": "CohereAsrTokenizer"}))


def cohere_fixtures():
    import cohere
    from transformers import (AutoTokenizer, CohereAsrConfig, CohereAsrFeatureExtractor,
                              CohereAsrForConditionalGeneration, CohereAsrProcessor)

    vocab_size = 48
    encoder = dict(hidden_size=32, num_hidden_layers=1, num_attention_heads=4, intermediate_size=64, conv_kernel_size=5,
                   subsampling_conv_channels=4, num_mel_bins=16)
    cfg = CohereAsrConfig(encoder_config=encoder, vocab_size=vocab_size, hidden_size=32, num_hidden_layers=1,
                          num_attention_heads=4, intermediate_size=64, max_position_embeddings=32,
                          tie_word_embeddings=True, pad_token_id=1, eos_token_id=3, bos_token_id=4,
                          decoder_start_token_id=4)
    torch.manual_seed(61)
    model = CohereAsrForConditionalGeneration(cfg)
    randomise(model, 61)
    model.tie_weights()
    for name, dtype in (("cohere", torch.float32), ("cohere_spm", torch.float16)):
        base = fresh(OUT / name)
        source = base / "source"
        model.to(dtype).save_pretrained(source)
        with tempfile.TemporaryDirectory() as tmp:
            cohere_sentencepiece(Path(tmp), vocab_size)
            if name == "cohere":
                (Path(tmp) / "config.json").write_text((source / "config.json").read_text())
                processor = CohereAsrProcessor(CohereAsrFeatureExtractor(feature_size=16, preemphasis=0.9),
                                               AutoTokenizer.from_pretrained(tmp))
                processor.save_pretrained(source)
            else:
                for f in Path(tmp).iterdir():
                    shutil.copy(f, source / f.name)
        with tempfile.TemporaryDirectory() as d:
            for weight_type in ("f32", "f16", "q8_0"):
                state, config, frontend = cohere._load_dir(str(source))
                path = os.path.join(d, "m.gguf")
                cohere.convert(state, config, path, weight_type, model_dir=str(source), frontend=frontend)
                write_manifest(path, base / f"expected-{weight_type.upper()}.json")


# Qwen3-ASR: transformers' Qwen3ASRForConditionalGeneration with tokenizer.json, and the maker's qwen-asr
# package's class (sharded, with vocab.json, merges.txt and tokenizer_config.json as the maker publishes).
QWEN3_ASR_SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
                      "<|audio_pad|>"]
QWEN3_ASR_AUDIO = dict(num_mel_bins=16, encoder_layers=2, encoder_attention_heads=2, encoder_ffn_dim=64, d_model=32,
                       n_window=4, output_dim=32, n_window_infer=16, downsample_hidden_size=4)
QWEN3_ASR_TEXT = dict(hidden_size=32, intermediate_size=64, num_hidden_layers=1, num_attention_heads=2,
                      num_key_value_heads=1, head_dim=16, vocab_size=48, max_position_embeddings=256,
                      tie_word_embeddings=True, rope_theta=1000000.0)


def qwen3_asr_vocabulary(vocab_size):
    """Byte-level pieces with a few merges and the chat template's words, the chat and audio pieces added,
    ids up to `vocab_size`."""
    import whisper

    byte_chars = [c for c, b in sorted(whisper._byte_decoder().items(), key=lambda kv: kv[1])]
    base = [byte_chars[b] for b in range(ord("a"), ord("z") + 1)] + ["Ġ", ".", "Ċ", "system", "user", "assistant"]
    merges = [("t", "h"), ("th", "e"), ("Ġ", "a")]
    vocab = {p: i for i, p in enumerate(base)}
    for a, b in merges:
        vocab[a + b] = len(vocab)
    added = [(len(vocab) + i, p, True) for i, p in enumerate(QWEN3_ASR_SPECIALS)]
    added.append((len(vocab) + len(added), "<asr_text>", False))
    assert added[-1][0] < vocab_size
    return vocab, merges, added


def qwen3_asr_tokenizer_json(vocab_size, out):
    from tokenizers import AddedToken, Tokenizer, decoders, models, pre_tokenizers

    vocab, merges, added = qwen3_asr_vocabulary(vocab_size)
    bpe = Tokenizer(models.BPE(vocab=vocab, merges=merges))
    bpe.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    bpe.decoder = decoders.ByteLevel()
    for _, piece, special in added:
        bpe.add_tokens([AddedToken(piece, special=special, normalized=not special)])
    bpe.save(str(out / "tokenizer.json"))


def qwen3_asr_vocabulary_files(vocab_size, out):
    """vocab.json, merges.txt and tokenizer_config.json in the form Qwen2Tokenizer saves them."""
    vocab, merges, added = qwen3_asr_vocabulary(vocab_size)
    (out / "vocab.json").write_text(json.dumps(vocab, ensure_ascii=False), encoding="utf-8")
    (out / "merges.txt").write_text("#version: 0.2\n" + "".join(f"{a} {b}\n" for a, b in merges), encoding="utf-8")
    decoder = {str(i): {"content": p, "lstrip": False, "normalized": not s, "rstrip": False, "single_word": False,
                        "special": s} for i, p, s in added}
    config = {"added_tokens_decoder": decoder, "eos_token": "<|im_end|>", "pad_token": "<|endoftext|>",
              "tokenizer_class": "Qwen2Tokenizer"}
    (out / "tokenizer_config.json").write_text(json.dumps(config, indent=2), encoding="utf-8")


def qwen3_asr_preprocessor(out):
    from transformers import WhisperFeatureExtractor

    WhisperFeatureExtractor(feature_size=16, sampling_rate=16000, hop_length=160, n_fft=400,
                            chunk_length=30).save_pretrained(out)


def qwen_asr_package():
    """The maker's qwen-asr classes, with the few shims transformers 5 needs to build and save them (the
    package targets transformers 4)."""
    import importlib
    import site
    import types

    import transformers.utils
    import transformers.utils.generic as generic

    root = Path(site.getsitepackages()[0]) / "qwen_asr" / "core" / "transformers_backend"
    package = types.ModuleType("qwen_asr_backend")
    package.__path__ = [str(root)]
    sys.modules.setdefault("qwen_asr_backend", package)
    original = generic.check_model_inputs

    def check_model_inputs(func=None, **kw):
        return (lambda f: original(f, **kw)) if func is None else original(func, **kw)

    generic.check_model_inputs = transformers.utils.check_model_inputs = check_model_inputs
    configs = importlib.import_module("qwen_asr_backend.configuration_qwen3_asr")
    modeling = importlib.import_module("qwen_asr_backend.modeling_qwen3_asr")

    def text_config(self, decoder=False, **kw):
        thinker = self.__dict__.get("thinker_config")
        return thinker.get_text_config() if thinker is not None else self

    def default_rope(config, device=None, seq_len=None):
        dim = config.head_dim
        return 1.0 / (config.rope_theta ** (torch.arange(0, dim, 2, dtype=torch.float) / dim)), 1.0

    configs.Qwen3ASRConfig.get_text_config = text_config
    modeling.ROPE_INIT_FUNCTIONS.setdefault("default", default_rope)
    modeling.Qwen3ASRThinkerForConditionalGeneration._tied_weights_keys = {
        "lm_head.weight": "model.embed_tokens.weight"}
    return configs.Qwen3ASRConfig, modeling.Qwen3ASRForConditionalGeneration


def qwen3_asr_expected(source, base):
    import qwen3_asr

    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            state, config, frontend, template = qwen3_asr._load_dir(str(source))
            path = os.path.join(d, "m.gguf")
            qwen3_asr.convert(state, config, path, weight_type, model_dir=str(source), frontend=frontend,
                              chat_template=template if isinstance(template, str) else None)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


def qwen3_asr_fixtures():
    from transformers import Qwen3ASRConfig, Qwen3ASRForConditionalGeneration

    vocab_size = QWEN3_ASR_TEXT["vocab_size"]
    specials = {p: i for i, p, _ in qwen3_asr_vocabulary(vocab_size)[2]}
    text = dict(QWEN3_ASR_TEXT, model_type="qwen3")
    cfg = Qwen3ASRConfig(audio_config=QWEN3_ASR_AUDIO, text_config=text, audio_token_id=specials["<|audio_pad|>"],
                         eos_token_id=[specials["<|endoftext|>"], specials["<|im_end|>"]], tie_word_embeddings=True)
    torch.manual_seed(19)
    model = Qwen3ASRForConditionalGeneration(cfg)
    randomise(model, 19)
    base = fresh(OUT / "qwen3_asr")
    source = base / "source"
    model.to(torch.bfloat16).save_pretrained(source)
    qwen3_asr_tokenizer_json(vocab_size, source)
    qwen3_asr_preprocessor(source)
    qwen3_asr_expected(source, base)


def qwen3_asr_package_fixtures():
    config_class, model_class = qwen_asr_package()
    vocab_size = QWEN3_ASR_TEXT["vocab_size"]
    specials = {p: i for i, p, _ in qwen3_asr_vocabulary(vocab_size)[2]}
    audio = dict(QWEN3_ASR_AUDIO, max_source_positions=1500)
    text = dict(QWEN3_ASR_TEXT, pad_token_id=None,
                rope_scaling={"rope_type": "default", "mrope_section": [4, 2, 2], "interleaved": True})
    cfg = config_class(thinker_config=dict(audio_config=audio, text_config=text, pad_token_id=None,
                                           audio_token_id=specials["<|audio_pad|>"],
                                           audio_start_token_id=specials["<|audio_start|>"]))
    torch.manual_seed(23)
    model = model_class(cfg)
    randomise(model, 23)
    model.thinker.lm_head.weight = model.thinker.model.embed_tokens.weight
    base = fresh(OUT / "qwen3_asr_package")
    source = base / "source"
    # Two shards and their index, as the 1.7B model is published.
    model.to(torch.bfloat16).save_pretrained(source, max_shard_size="40KB")
    assert (source / "model.safetensors.index.json").exists()
    qwen3_asr_vocabulary_files(vocab_size, source)
    qwen3_asr_preprocessor(source)
    qwen3_asr_expected(source, base)


# Voxtral: transformers VoxtralForConditionalGeneration, sharded, with Mistral's tekken.json.
VOXTRAL_SPECIALS = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AUDIO]", "[BEGIN_AUDIO]", "[TRANSCRIBE]"]
VOXTRAL_SPECIAL_COUNT = 12


def voxtral_tekken(out):
    """A tekken.json of the 256 bytes and a few merged ranks (one of them two ways, one non-ASCII)."""
    import tekken

    merged = [b"th", b"he", b"the", b" t", b" the", "é".encode(), b"\n\n"]
    tokens = [bytes([b]) for b in range(256)] + merged
    tekken.write(out / "tekken.json", tokens, VOXTRAL_SPECIALS, VOXTRAL_SPECIAL_COUNT)
    return VOXTRAL_SPECIAL_COUNT + len(tokens)


def voxtral_fixtures():
    import voxtral
    from transformers import VoxtralConfig, VoxtralForConditionalGeneration, WhisperFeatureExtractor

    base = fresh(OUT / "voxtral")
    source = base / "source"
    source.mkdir()
    vocab_size = voxtral_tekken(source)
    cfg = VoxtralConfig(
        audio_config=dict(model_type="voxtral_encoder", hidden_size=32, intermediate_size=64, num_hidden_layers=1,
                          num_attention_heads=2, num_mel_bins=16, max_source_positions=8),
        text_config=dict(model_type="llama", vocab_size=vocab_size, hidden_size=32, intermediate_size=64,
                         num_hidden_layers=1, num_attention_heads=2, num_key_value_heads=1, head_dim=16,
                         max_position_embeddings=256, tie_word_embeddings=False, rope_theta=100000000.0),
        audio_token_id=VOXTRAL_SPECIALS.index("[AUDIO]"))
    torch.manual_seed(29)
    model = VoxtralForConditionalGeneration(cfg)
    randomise(model, 29)
    # Brain-float shards and their index, as the maker publishes them.
    model.to(torch.bfloat16).save_pretrained(source, max_shard_size="30KB")
    assert (source / "model.safetensors.index.json").exists()
    WhisperFeatureExtractor(feature_size=16, sampling_rate=16000, hop_length=160, n_fft=400,
                            chunk_length=30).save_pretrained(source)
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            state, config, vocab, frontend, bank = voxtral._load_dir(str(source))
            path = os.path.join(d, "m.gguf")
            voxtral.convert(state, config, path, weight_type, vocabulary=vocab, frontend=frontend, filterbank=bank)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


# Voxtral realtime: transformers VoxtralRealtimeForConditionalGeneration with Mistral's tekken.json.
def voxtral_realtime_fixtures():
    import tekken
    import voxtral_realtime
    from transformers import (VoxtralRealtimeConfig, VoxtralRealtimeFeatureExtractor,
                              VoxtralRealtimeForConditionalGeneration)

    base = fresh(OUT / "voxtral_realtime")
    source = base / "source"
    source.mkdir()
    tokens = [bytes([b]) for b in range(256)] + [b"th", b"he", b"the", b" the"]
    # The streaming pad is id 32 (a filler here), as in the maker's vocabulary.
    specials = 40
    tekken.write(source / "tekken.json", tokens, ["<unk>", "<s>", "</s>", "[INST]", "[/INST]"], specials)
    cfg = VoxtralRealtimeConfig(
        audio_config=dict(hidden_size=32, intermediate_size=64, num_hidden_layers=1, num_attention_heads=2,
                          head_dim=16, num_mel_bins=16, sliding_window=8),
        text_config=dict(vocab_size=specials + len(tokens), hidden_size=32, intermediate_size=64,
                         num_hidden_layers=1, num_attention_heads=2, num_key_value_heads=1, head_dim=16),
        tie_word_embeddings=True)
    torch.manual_seed(31)
    model = VoxtralRealtimeForConditionalGeneration(cfg)
    randomise(model, 31)
    model.to(torch.bfloat16).save_pretrained(source)
    # The maker publishes the extractor's settings inside processor_config.json.
    extractor = VoxtralRealtimeFeatureExtractor(feature_size=16).to_dict()
    (source / "processor_config.json").write_text(json.dumps(
        {"feature_extractor": extractor, "processor_class": "VoxtralRealtimeProcessor"}, indent=2) + "\n")
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            state, config, vocab, frontend, bank = voxtral_realtime._load_dir(str(source))
            path = os.path.join(d, "m.gguf")
            voxtral_realtime.convert(state, config, path, weight_type, vocabulary=vocab, frontend=frontend,
                                     filterbank=bank)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


# MOSS Transcribe-Diarize: transformers MossTranscribeDiarizeForConditionalGeneration, one shard with its
# index as the maker publishes it, and a Qwen2-style byte-level BPE trained by tokenizers on the prompt.
def moss_tokenizer(vocab_size, out):
    from tokenizers import Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers, trainers
    from transformers.models.qwen2.tokenization_qwen2 import PRETOKENIZE_REGEX

    import moss

    specials = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"]
    tok = Tokenizer(models.BPE())
    tok.normalizer = normalizers.NFC()
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(PRETOKENIZE_REGEX), behavior="isolated", invert=False),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=specials, show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator([moss.INSTRUCTION, "user\nassistant\n", "0123456789 speakers' tags"] * 4, trainer)
    assert tok.get_vocab_size() == vocab_size, tok.get_vocab_size()
    tok.save(str(out / "tokenizer.json"))
    return {p: tok.token_to_id(p) for p in specials}


def moss_fixtures():
    import moss
    from transformers import (MossTranscribeDiarizeConfig, MossTranscribeDiarizeForConditionalGeneration,
                              WhisperFeatureExtractor)

    base = fresh(OUT / "moss")
    source = base / "source"
    source.mkdir()
    vocab_size = 300
    ids = moss_tokenizer(vocab_size, source)
    cfg = MossTranscribeDiarizeConfig(
        audio_config=dict(model_type="moss_transcribe_diarize_audio", num_mel_bins=16, num_hidden_layers=1,
                          num_attention_heads=2, intermediate_size=64, hidden_size=32, max_source_positions=8),
        text_config=dict(model_type="qwen3", vocab_size=vocab_size, hidden_size=32, intermediate_size=48,
                         num_hidden_layers=1, num_attention_heads=2, num_key_value_heads=1, head_dim=16,
                         max_position_embeddings=256, tie_word_embeddings=True, eos_token_id=ids["<|im_end|>"]),
        audio_token_id=ids["<|audio_pad|>"], audio_merge_size=2, audio_chunk_size=6400, tie_word_embeddings=True)
    torch.manual_seed(37)
    model = MossTranscribeDiarizeForConditionalGeneration(cfg)
    randomise(model, 37)
    model.to(torch.bfloat16).save_pretrained(source, max_shard_size="1GB")
    # One shard with its index, as the maker's listing shows.
    shard = source / "model.safetensors"
    shard.rename(source / "model-00000-of-00001.safetensors")
    from safetensors import safe_open
    with safe_open(str(source / "model-00000-of-00001.safetensors"), "pt") as f:
        names = list(f.keys())
    (source / "model.safetensors.index.json").write_text(json.dumps(
        {"metadata": {}, "weight_map": {n: "model-00000-of-00001.safetensors" for n in names}}, indent=2) + "\n")
    WhisperFeatureExtractor(feature_size=16, sampling_rate=16000, hop_length=160, n_fft=400,
                            chunk_length=30).save_pretrained(source)
    # How tokenizers encodes texts that take each branch of Qwen2's split, for the C++ prompt encoder.
    from tokenizers import Tokenizer
    tok = Tokenizer.from_file(str(source / "tokenizer.json"))
    texts = ["it's  the   speakers'\n\n tags", "A1b22 c!!\n\nx", "  lead", "trail  ", "x\t\ny", "<|im_end|>\n\n",
             "I'LL 'd'm", "tags.\r\n  <|audio_pad|>"]
    (base / "encodings.json").write_text(json.dumps(
        [{"text": t, "ids": tok.encode(t, add_special_tokens=False).ids} for t in texts], indent=1) + "\n")
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            state, config, tokenizer, frontend, bank = moss._load_dir(str(source))
            path = os.path.join(d, "m.gguf")
            moss.convert(state, config, path, weight_type, tokenizer=tokenizer, frontend=frontend, filterbank=bank)
# Granite Speech: GraniteSpeechForConditionalGeneration with a byte-level BPE (the granite split) and a chat
# template, in BF16 as IBM publishes it.
GRANITE_SPECIALS = ["<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"]
GRANITE_TEMPLATE = ("{%- for message in messages %}<|start_of_role|>{{ message['role'] }}<|end_of_role|>"
                    "{{ message['content'] }}<|end_of_text|>\n{%- endfor %}")


def granite_tokenizer():
    from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers
    from transformers import PreTrainedTokenizerFast

    import whisper

    byte_chars = [c for c, b in sorted(whisper._byte_decoder().items(), key=lambda kv: kv[1])]
    base = [byte_chars[b] for b in range(ord("a"), ord("z") + 1)] + ["Ġ", "."]
    merges = [("t", "h"), ("th", "e"), ("Ġ", "a"), ("Ġ", "the")]
    vocab = {p: i for i, p in enumerate(base)}
    for a, b in merges:
        vocab[a + b] = len(vocab)
    bpe = Tokenizer(models.BPE(vocab=vocab, merges=merges))
    split = r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+|\s+"
    bpe.pre_tokenizer = pre_tokenizers.Sequence([pre_tokenizers.Split(Regex(split), behavior="isolated"),
                                                 pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    bpe.decoder = decoders.ByteLevel()
    tok = PreTrainedTokenizerFast(tokenizer_object=bpe, eos_token="<|end_of_text|>", pad_token="<|pad|>")
    tok.add_special_tokens({"additional_special_tokens": GRANITE_SPECIALS[1:2] + GRANITE_SPECIALS[3:]})
    tok.chat_template = GRANITE_TEMPLATE
    return tok


def granite_speech_fixtures(plus=False):
    """The base class with its head tied, as IBM's models are; with `plus`, the Plus class with captured
    encoder layers and an untied head (saved as language_model.lm_head)."""
    import granite_speech
    from transformers import (GraniteSpeechConfig, GraniteSpeechForConditionalGeneration, GraniteSpeechPlusConfig,
                              GraniteSpeechPlusForConditionalGeneration)

    tok = granite_tokenizer()
    config_class = GraniteSpeechPlusConfig if plus else GraniteSpeechConfig
    cfg = config_class(
        encoder_config=dict(input_dim=8, num_layers=2, hidden_dim=16, num_heads=2, output_dim=6, context_size=4,
                            max_pos_emb=4, conv_kernel_size=3, **(dict(cat_hidden_layers=[1]) if plus else {})),
        projector_config=dict(model_type="blip_2_qformer", hidden_size=16, num_hidden_layers=1, num_attention_heads=2,
                              intermediate_size=32, encoder_hidden_size=32 if plus else 16),
        text_config=dict(model_type="granite", vocab_size=len(tok), hidden_size=32, intermediate_size=64,
                         num_hidden_layers=1, num_attention_heads=4, num_key_value_heads=2, embedding_multiplier=12.0,
                         logits_scaling=8.0, attention_multiplier=1.0 / 128, residual_multiplier=0.22,
                         tie_word_embeddings=not plus),
        window_size=15, downsample_rate=5, has_lora_adapter=False,
        audio_token_index=tok.convert_tokens_to_ids("<|audio|>"), tie_word_embeddings=not plus)
    torch.manual_seed(19)
    model = (GraniteSpeechPlusForConditionalGeneration if plus else GraniteSpeechForConditionalGeneration)(cfg)
    randomise(model, 19)
    base = fresh(OUT / ("granite_speech_plus" if plus else "granite_speech"))
    source = base / "source"
    model.to(torch.bfloat16).save_pretrained(source)
    tok.save_pretrained(source)
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            state, config, tokenizer_json, template = granite_speech._load_dir(str(source))
            path = os.path.join(d, "m.gguf")
            granite_speech.convert(state, config, path, tokenizer_json, weight_type, template)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


# MedASR: LasrForCTC with its SentencePiece-style LasrTokenizer and its feature extractor saved beside it.
def medasr_fixtures():
    import medasr
    from transformers import LasrCTCConfig, LasrFeatureExtractor, LasrForCTC, LasrTokenizer

    pieces = ["<pad>", "</s>", "<unk>", "\u2581"] + [f"\u2581{c}" for c in "abcdefgh"] + list("ijkl")
    cfg = LasrCTCConfig(encoder_config=dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                                            intermediate_size=64, conv_kernel_size=4, subsampling_conv_kernel_size=3,
                                            subsampling_conv_channels=16, num_mel_bins=16),
                        vocab_size=len(pieces))
    torch.manual_seed(23)
    model = LasrForCTC(cfg)
    randomise(model, 23)
    base = fresh(OUT / "medasr")
    source = base / "source"
    model.save_pretrained(source)
    LasrTokenizer(vocab=[(p, 0.0 if i < 4 else -float(i)) for i, p in enumerate(pieces)],
                  extra_ids=0).save_pretrained(source)
    LasrFeatureExtractor(feature_size=16).save_pretrained(source)
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            state, config, pieces_read, filters, frontend = medasr._load_dir(str(source))
            path = os.path.join(d, "m.gguf")
            medasr.convert(state, config, path, pieces_read, filters, weight_type, frontend=frontend)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


# Granite Speech 5 CTC: GraniteSpeech5ForCTC with its head tied to the encoder's projection, a Metaspace
# Unigram vocabulary and the feature extractor saved beside it, in BF16.
def granite_speech5_ctc_fixtures():
    import granite_speech5_ctc
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers
    from transformers import (GraniteSpeech5CTCConfig, GraniteSpeech5FeatureExtractor, GraniteSpeech5ForCTC,
                              PreTrainedTokenizerFast)

    pieces = ["<blank>", "<unk>"] + [f"\u2581p{i}" for i in range(10)]
    encoder = dict(vocab_size=len(pieces), hidden_size=16, intermediate_size=32, num_hidden_layers=2,
                   num_attention_heads=2, num_mel_bins=8, max_position_embeddings=4, context_size=4,
                   conv_kernel_size=3, subsample_layers=[1])
    torch.manual_seed(29)
    model = GraniteSpeech5ForCTC(GraniteSpeech5CTCConfig(encoder_config=encoder, vocab_size=len(pieces),
                                                         pad_token_id=0))
    randomise(model, 29)
    with torch.no_grad():
        model.ctc_head.weight.copy_(model.encoder.out.weight)
        model.ctc_head.bias.copy_(model.encoder.out.bias)
    unigram = Tokenizer(models.Unigram([(p, 0.0 if i < 2 else -float(i)) for i, p in enumerate(pieces)], unk_id=1))
    unigram.pre_tokenizer = pre_tokenizers.Metaspace()
    unigram.decoder = decoders.Metaspace()
    base = fresh(OUT / "granite_speech5_ctc")
    source = base / "source"
    model.to(torch.bfloat16).save_pretrained(source)
    PreTrainedTokenizerFast(tokenizer_object=unigram, unk_token="<unk>", pad_token="<blank>").save_pretrained(source)
    GraniteSpeech5FeatureExtractor(num_mel_bins=8).save_pretrained(source)
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            state, config, pieces_read, tok_model, bank, frontend = granite_speech5_ctc._load_dir(str(source))
            path = os.path.join(d, "m.gguf")
            granite_speech5_ctc.convert(state, config, path, pieces_read, bank, weight_type, frontend=frontend,
                                        tokenizer_model=tok_model)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


# Granite Speech NAR: the composition of tools/reference/granite_speech_nar_reference.py (transformers has no
# class for it) at a smaller geometry, its state dict saved as a safetensors file with config.json and a
# Metaspace Unigram tokenizer.json; the tied head is kept as a copy, as a plain state dict holds it.
def granite_speech_nar_fixtures():
    import granite_speech_nar
    from safetensors.torch import save_file
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers

    sys.path.insert(0, str(ROOT / "tools" / "reference"))
    import granite_speech_nar_reference as ref

    vocab = 24
    encoder = dict(input_dim=16, num_layers=2, hidden_dim=16, feedforward_mult=2, num_heads=2, output_dim=6,
                   context_size=4, max_pos_emb=4, conv_kernel_size=3, conv_expansion_factor=2, dropout=0.0)
    projector = dict(num_layers=1, hidden_size=16, mlp_ratio=2, num_heads=2, encoder_dim=16, layer_norm_eps=1e-6)
    text = dict(ref.TEXT, vocab_size=vocab, hidden_size=32, intermediate_size=64, num_hidden_layers=1)
    torch.manual_seed(31)
    model = ref.Composition(encoder, projector, text, [1, -1], 15, 5)
    randomise(model, 31)
    state = {k: v.detach().clone().contiguous() for k, v in model.state_dict().items()}
    config = dict(encoder_config=encoder, projector_config=projector, text_config=text, layer_indices=[1, -1],
                  window_size=15, downsample_rate=5, bpe_pool_window=3, bpe_blank_id=0)
    pieces = ["<pad>", "<s>", "</s>"] + [("\u2581" if i % 3 == 0 else "") + f"w{i}" for i in range(3, vocab)]
    unigram = Tokenizer(models.Unigram([(p, 0.0 if i < 3 else -float(i)) for i, p in enumerate(pieces)], unk_id=0))
    unigram.pre_tokenizer = pre_tokenizers.Metaspace()
    unigram.decoder = decoders.Metaspace()
    base = fresh(OUT / "granite_speech_nar")
    source = fresh(base / "source")
    save_file({k: v.to(torch.float16) for k, v in state.items()}, source / "model.safetensors",
              metadata={"format": "pt"})
    (source / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    unigram.save(str(source / "tokenizer.json"))
    with tempfile.TemporaryDirectory() as d:
        for weight_type in ("f32", "f16", "q8_0"):
            state_read, config_read, pieces_read, bos, eos = granite_speech_nar._load_dir(str(source))
            path = os.path.join(d, "m.gguf")
            granite_speech_nar.convert(state_read, config_read, path, pieces_read, bos, eos, weight_type=weight_type)
            write_manifest(path, base / f"expected-{weight_type.upper()}.json")


# GigaAM: the gigaam package's modules (with v3's Conv1d subsampling and channel layer norm as
# tools/reference/gigaam_reference.py builds them) and its FeatureExtractor at v3's front end, saved as the
# package's checkpoints are: torch.save of the omegaconf "cfg" and the "state_dict", the MelSpectrogram's
# window and filterbank among its buffers.
def gigaam_reference():
    """tools/reference/gigaam_reference.py; it imports the gigaam package, which this folder's gigaam.py hides."""
    import importlib.util

    saved = list(sys.path)
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != HERE]
    try:
        spec = importlib.util.spec_from_file_location("gigaam_reference",
                                                      ROOT / "tools" / "reference" / "gigaam_reference.py")
        ref = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(ref)
    finally:
        sys.path[:] = saved
    return ref


def save_gigaam_checkpoint(path, ref, pre, encoder, head, cfg):
    """`cfg` holds "encoder" and "head" as the modules were built; the preprocessor, the classes' names and
    the decoding's characters are added as the package's configs name them."""
    from omegaconf import OmegaConf

    kind = "rnnt" if "joint" in cfg["head"] else "ctc"
    classes = {"rnnt": ("gigaam.decoder.RNNTHead", "gigaam.decoding.RNNTGreedyDecoding"),
               "ctc": ("gigaam.decoder.CTCHead", "gigaam.decoding.CTCGreedyDecoding")}[kind]
    model = torch.nn.Module()
    model.preprocessor = ref.v3_extractor(pre)
    model.encoder, model.head = encoder, head
    cfg = dict(preprocessor=dict(_target_="gigaam.preprocess.FeatureExtractor", **pre),
               encoder=dict(_target_="gigaam.encoder.ConformerEncoder", **cfg["encoder"]),
               head=dict(_target_=classes[0], **cfg["head"]),
               decoding=dict(_target_=classes[1], vocabulary=cfg["vocabulary"]))
    torch.save({"cfg": OmegaConf.create(cfg), "state_dict": model.state_dict()}, path)


def gigaam_fixtures():
    ref = gigaam_reference()
    pre = dict(sample_rate=16000, features=ref.PRE["features"], n_fft=320, win_length=320, hop_length=160)
    for folder, kind, seed in (("gigaam", "rnnt", 37), ("gigaam_ctc", "ctc", 41)):
        asr = ref.randomise(ref.Asr(2, kind), seed)
        base = fresh(OUT / folder)
        source = fresh(base / "source")
        checkpoint = source / f"v3_{kind}.ckpt"
        cfg = dict(asr.cfg(2, kind), vocabulary=ref.VOCAB)
        save_gigaam_checkpoint(checkpoint, ref, pre, asr.encoder, asr.head, cfg)
        with tempfile.TemporaryDirectory() as d:
            for weight_type in ("f32", "f16", "q8_0"):
                path = os.path.join(d, "m.gguf")
                ref.converter.convert_checkpoint(str(checkpoint), path, weight_type)
                write_manifest(path, base / f"expected-{weight_type.upper()}.json")


FAMILIES = {"safetensors": safetensors_fixtures, "whisper": whisper_fixtures,
            "moonshine_streaming": moonshine_streaming_fixtures, "moonshine": moonshine_fixtures,
            "cohere": cohere_fixtures}
FAMILIES.update({"qwen3_asr": qwen3_asr_fixtures, "qwen3_asr_package": qwen3_asr_package_fixtures,
                 "voxtral": voxtral_fixtures, "voxtral_realtime": voxtral_realtime_fixtures, "moss": moss_fixtures})
FAMILIES.update({"granite_speech": granite_speech_fixtures,
                 "granite_speech_plus": lambda: granite_speech_fixtures(plus=True), "medasr": medasr_fixtures,
                 "granite_speech5_ctc": granite_speech5_ctc_fixtures,
                 "granite_speech_nar": granite_speech_nar_fixtures, "gigaam": gigaam_fixtures})


def main(argv):
    for name in argv or FAMILIES:
        FAMILIES[name]()
        print("wrote", OUT / name)


if __name__ == "__main__":
    main(sys.argv[1:])
