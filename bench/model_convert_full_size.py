"""The application's converter against the Python converters at full size: random weights in the real
geometry, saved by transformers' `save_pretrained`, converted by both, compared file by file.

    tools/reference/.venv/bin/python bench/model_convert_full_size.py [whisper-base|moonshine-tiny|...]
        [--types F32,F16,Q8_0] [--extra Q4_K_M] [--bench build/release/bench/model_convert_bench]

F32, F16 and Q8_0 files must be byte for byte the same; the --extra types (no Python counterpart) are
converted by ours only and loaded. Prints each file's size, both converters' times and our peak memory.
Whisper takes its real vocabulary from the CTranslate2 folder scripts/fetch-models installs.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "convert"))
CT2 = Path.home() / ".cache" / "sonvera" / "models" / "ct2"

torch.set_num_threads(4)


def random_like(model, seed):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            p.copy_(torch.randn(p.shape, generator=g) * (0.02 if p.ndim > 1 else 0.1) + (1.0 if "norm" in name and p.ndim == 1 else 0.0))


def whisper_base(out):
    import json

    from transformers import GenerationConfig, WhisperConfig, WhisperForConditionalGeneration

    ct2 = json.loads((CT2 / "whisper-base" / "config.json").read_text())
    tok = json.loads((CT2 / "whisper-base" / "tokenizer.json").read_text())
    pieces = {a["id"]: a["content"] for a in tok["added_tokens"]}
    cfg = WhisperConfig(vocab_size=51865, num_mel_bins=80, d_model=512, encoder_layers=6, decoder_layers=6,
                        encoder_attention_heads=8, decoder_attention_heads=8, encoder_ffn_dim=2048,
                        decoder_ffn_dim=2048, max_source_positions=1500, max_target_positions=448,
                        decoder_start_token_id=50258, pad_token_id=50257, bos_token_id=50257, eos_token_id=50257)
    m = WhisperForConditionalGeneration(cfg)
    random_like(m, 1)
    m.proj_out.weight = m.model.decoder.embed_tokens.weight
    m.save_pretrained(out)
    gen = GenerationConfig.from_model_config(cfg)
    gen.suppress_tokens = ct2["suppress_ids"]
    gen.begin_suppress_tokens = ct2["suppress_ids_begin"]
    gen.lang_to_id = {pieces[i]: i for i in ct2["lang_ids"]}
    gen.save_pretrained(out)
    shutil.copy(CT2 / "whisper-base" / "tokenizer.json", out / "tokenizer.json")
    return "whisper"


def whisper_base_trained(out):
    """The trained Whisper base weights of the CTranslate2 folder, saved in the transformers layout."""
    import json

    import numpy as np
    from safetensors.numpy import save_file

    import whisper_ct2

    folder = CT2 / "whisper-base"
    variables, aliases = whisper_ct2.read_model_bin(str(folder / "model.bin"))
    state, heads, n_enc, n_dec = whisper_ct2.to_state_dict(variables, aliases)
    out.mkdir(parents=True)
    save_file({k: np.ascontiguousarray(v, dtype=np.float16) for k, v in state.items()}, str(out / "model.safetensors"))
    ct2 = json.loads((folder / "config.json").read_text())
    tok = json.loads((folder / "tokenizer.json").read_text())
    pieces = {a["id"]: a["content"] for a in tok["added_tokens"]}
    (out / "config.json").write_text(json.dumps({
        "model_type": "whisper", "encoder_layers": n_enc, "decoder_layers": n_dec,
        "encoder_attention_heads": heads["encoder"], "decoder_attention_heads": heads["decoder"]}))
    (out / "generation_config.json").write_text(json.dumps({
        "suppress_tokens": ct2["suppress_ids"], "begin_suppress_tokens": ct2["suppress_ids_begin"],
        "lang_to_id": {pieces[i]: i for i in ct2["lang_ids"]}}))
    shutil.copy(folder / "tokenizer.json", out / "tokenizer.json")
    return "whisper"


def moonshine_tiny(out):
    from tokenizers import Tokenizer, models
    from transformers import MoonshineConfig, MoonshineForConditionalGeneration, PreTrainedTokenizerFast

    cfg = MoonshineConfig(vocab_size=32768, hidden_size=288, intermediate_size=1152, encoder_num_hidden_layers=6,
                          decoder_num_hidden_layers=6, encoder_num_attention_heads=8, decoder_num_attention_heads=8,
                          max_position_embeddings=194, pad_token_id=2)
    m = MoonshineForConditionalGeneration(cfg)
    random_like(m, 2)
    m.save_pretrained(out)
    # The LLaMA pieces Moonshine decodes with, in id order (scripts/fetch-models keeps them).
    pieces = (CT2.parent / "onnx" / "llama-tokenizer" / "vocabulary.txt").read_text(encoding="utf-8").split("\n")
    vocab = {p: i for i, p in enumerate(pieces)}
    tok = Tokenizer(models.BPE(vocab=vocab, merges=[], unk_token="<unk>", byte_fallback=True))
    PreTrainedTokenizerFast(tokenizer_object=tok, unk_token="<unk>", bos_token="<s>",
                            eos_token="</s>").save_pretrained(out)
    return "moonshine"


def sortformer_4spk(out):
    """The published diarizer's geometry (17 x 512 FastConformer, 18 x 192 transformer), saved by NeMo."""
    sys.path.insert(0, str(ROOT / "tools" / "reference"))
    import sortformer_reference

    cfg = sortformer_reference.config(n_mels=128, d=512, n_layers=17, n_heads=8, channels=256, tf_d=192,
                                      tf_layers=18, tf_heads=8, tf_inner=768, stream=(188, 1, 188, 188, 188))
    model = sortformer_reference.build_model(cfg)
    out.mkdir(parents=True)
    model.save_to(str(out / "diar_streaming_sortformer_4spk-v2.1.nemo"))
    return "sortformer"


def parakeet_tdt_110m(out):
    """parakeet-tdt_ctc-110m's transducer geometry (17 x 512 FastConformer, 640-wide predictor and joint,
    1024 pieces) as a NeMo TDT archive, saved by NeMo with a SentencePiece tokenizer trained here."""
    import random

    import sentencepiece as spm
    from nemo.collections.asr.models import EncDecRNNTBPEModel

    sys.path.insert(0, str(ROOT / "tools" / "reference"))
    import nemo_fixtures

    rng = random.Random(5)
    syllables = [a + b for a in "bcdfghjklmnprstvwz" for b in "aeiou"]
    words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(30000)]
    tok = out.parent / "tokenizer"
    tok.mkdir(parents=True)
    spm.SentencePieceTrainer.train(sentence_iterator=iter(" ".join(words[i:i + 12]) for i in range(0, 30000, 12)),
                                   model_prefix=str(tok / "tokenizer"), vocab_size=1024, model_type="bpe",
                                   character_coverage=1.0, bos_id=-1, eos_id=-1)
    sp = spm.SentencePieceProcessor(model_file=str(tok / "tokenizer.model"))
    (tok / "vocab.txt").write_text("".join(sp.id_to_piece(i) + "\n" for i in range(sp.get_piece_size())))
    cfg = nemo_fixtures.nemo_parakeet_config(str(tok), "tdt", d=512, n_layers=17, n_heads=8, channels=256, kernel=9,
                                             mels=80, pred=640, pred_layers=1)
    model = EncDecRNNTBPEModel(cfg=cfg)
    random_like(model, 6)
    out.mkdir(parents=True)
    model.save_to(str(out / "parakeet-tdt-110m.nemo"))
    return "parakeet"


def _spm_words(seed, count=30000):
    import random

    rng = random.Random(seed)
    syllables = [a + b for a in "bcdfghjklmnprstvwz" for b in "aeiou"]
    words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(count)]
    return [" ".join(words[i:i + 12]) for i in range(0, count, 12)]


def canary_180m_flash(out):
    """canary-180m-flash's geometry as its card gives it (17 x 512 FastConformer, 4 x 1024 decoder, an
    aggregate tokenizer of NeMo's special pieces and four 1024-piece language models), saved by NeMo."""
    import sentencepiece as spm
    from nemo.collections.asr.models import EncDecMultiTaskModel

    sys.path.insert(0, str(ROOT / "tools" / "reference"))
    import nemo_fixtures

    tok = out.parent / "tokenizer"
    dirs = nemo_fixtures.canary_tokenizer_dirs(str(tok), sizes=(40, 40))
    del dirs["de"]
    for i, code in enumerate(("en", "de", "es", "fr")):
        d = tok / f"big-{code}"
        d.mkdir(parents=True)
        spm.SentencePieceTrainer.train(sentence_iterator=iter(_spm_words(10 + i)), model_prefix=str(d / "tokenizer"),
                                       vocab_size=1024, model_type="bpe", character_coverage=1.0, bos_id=-1,
                                       eos_id=-1, minloglevel=2)
        sp = spm.SentencePieceProcessor(model_file=str(d / "tokenizer.model"))
        (d / "vocab.txt").write_text("".join(sp.id_to_piece(j) + "\n" for j in range(sp.get_piece_size())))
        dirs[code] = str(d)
    cfg = nemo_fixtures.nemo_canary_config(dirs, d=512, n_layers=17, n_heads=8, channels=256, kernel=9, mels=128,
                                           dec=1024, dec_layers=4, dec_heads=8, inner=4096, positions=1024)
    model = EncDecMultiTaskModel(cfg=cfg)
    random_like(model, 7)
    out.mkdir(parents=True)
    model.save_to(str(out / "canary-180m-flash.nemo"))
    return "canary"


def cohere_transcribe_truncated(out):
    """cohere-transcribe-03-2026's geometry as transformers' CohereAsrConfig defaults to it (a 48 x 1280
    encoder, an 8 x 1024 decoder, 16384 pieces), the encoder cut to 2 layers (they repeat) so that the Python converter's
    whole state dict fits here; saved by save_pretrained with a SentencePiece tokenizer.model."""
    import sentencepiece as spm
    from transformers import CohereAsrConfig, CohereAsrForConditionalGeneration

    sys.path.insert(0, str(ROOT / "tools" / "convert"))
    from make_fixtures import COHERE_SPECIAL

    tok = out.parent / "tokenizer"
    tok.mkdir(parents=True)
    spm.SentencePieceTrainer.train(sentence_iterator=iter(_spm_words(9, 200000)), model_prefix=str(tok / "tokenizer"),
                                   vocab_size=16384, model_type="bpe", character_coverage=1.0, unk_id=0, pad_id=2,
                                   bos_id=-1, eos_id=-1, user_defined_symbols=COHERE_SPECIAL, hard_vocab_limit=False,
                                   minloglevel=2)
    pieces = spm.SentencePieceProcessor(model_file=str(tok / "tokenizer.model")).get_piece_size()
    cfg = CohereAsrConfig(encoder_config={"num_hidden_layers": 2}, vocab_size=pieces, tie_word_embeddings=True,
                          decoder_start_token_id=4)
    model = CohereAsrForConditionalGeneration(cfg)
    random_like(model, 8)
    model.tie_weights()
    model.save_pretrained(out)
    shutil.copy(tok / "tokenizer.model", out / "tokenizer.model")
    return "cohere_asr"


def ecapa_voxlingua107(out):
    """The VoxLingua107 recipe's geometry (1024 channels, 107 languages), saved as speechbrain does."""
    from speechbrain.dataio.encoder import CategoricalEncoder
    from speechbrain.lobes.models.ECAPA_TDNN import ECAPA_TDNN
    from speechbrain.lobes.models.Xvector import Classifier

    encoder = ECAPA_TDNN(60, channels=[1024, 1024, 1024, 1024, 3072], kernel_sizes=[5, 3, 3, 3, 1],
                         dilations=[1, 2, 3, 4, 1], attention_channels=128, se_channels=128, lin_neurons=256)
    classifier = Classifier(input_shape=[None, None, 256], lin_blocks=1, lin_neurons=512, out_neurons=107)
    random_like(encoder, 3)
    random_like(classifier, 4)
    out.mkdir(parents=True)
    torch.save(encoder.state_dict(), out / "embedding_model.ckpt")
    torch.save(classifier.state_dict(), out / "classifier.ckpt")
    labels = CategoricalEncoder()
    labels.update_from_iterable([f"l{i}: Language {i}" for i in range(107)])
    labels.save(out / "label_encoder.txt")
    return "ecapa_tdnn"


def sensevoice_small(out):
    """SenseVoiceSmall's published geometry (50 + 20 SAN-M layers of 512, 25055 pieces), saved by funasr."""
    sys.path.insert(0, str(ROOT / "tools" / "reference"))
    import funasr_fixtures

    funasr_fixtures.sensevoice_source(out, funasr_fixtures.SENSEVOICE_SMALL, 7)
    return "sensevoice"


def funasr_nano_2512(out):
    """Fun-ASR-Nano-2512's published geometry (SenseVoiceSmall's encoder, the adaptor, Qwen3-0.6B with its
    151936 rows, in bf16 as the config asks), saved by funasr's FunASRNano; the vocabulary is the fixture's."""
    sys.path.insert(0, str(ROOT / "tools" / "reference"))
    import funasr_fixtures

    funasr_fixtures.nano_source(out, funasr_fixtures.NANO_2512, 9, llm_dtype="bf16")
    return "funasr_nano"
# Qwen3-ASR, Voxtral, Voxtral realtime: random weights in brain float (as published), built in that type
# so the larger ones fit in memory.
def qwen_vocabulary(out, size=151936, merges=151000):
    """A Qwen-sized byte-level vocabulary in the maker's files (vocab.json, merges.txt,
    tokenizer_config.json): synthetic pieces, the chat and audio pieces at the Qwen ids."""
    import json

    import whisper

    chars = [c for c, _ in sorted(whisper._byte_decoder().items(), key=lambda kv: kv[1])]
    words = ["Ċ", "system", "user", "assistant", "<asr_text>"]
    pieces = chars + words + [f"w{i}" for i in range(151643 - len(chars) - len(words))]
    specials = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"]
    (out / "vocab.json").write_text(json.dumps({p: i for i, p in enumerate(pieces)}), encoding="utf-8")
    (out / "merges.txt").write_text("#version: 0.2\n" + "".join(f"w{i} w{i + 1}\n" for i in range(merges)),
                                    encoding="utf-8")
    decoder = {str(len(pieces) + i): {"content": p, "special": True} for i, p in enumerate(specials)}
    (out / "tokenizer_config.json").write_text(json.dumps({"added_tokens_decoder": decoder}), encoding="utf-8")
    return {p: len(pieces) + i for i, p in enumerate(specials)}


def qwen3_asr(out, audio, text, shard="50GB"):
    """The maker's qwen-asr classes at the given geometry, saved as its package saves them."""
    import make_fixtures
    from transformers import WhisperFeatureExtractor

    config_class, model_class = make_fixtures.qwen_asr_package()
    out.mkdir(parents=True)
    ids = qwen_vocabulary(out)
    text = dict(text, vocab_size=151936, head_dim=128, max_position_embeddings=65536, tie_word_embeddings=True,
                pad_token_id=None, rope_theta=1000000.0,
                rope_scaling={"rope_type": "default", "mrope_section": [24, 20, 20], "interleaved": True})
    audio = dict(audio, num_mel_bins=128, n_window=50, n_window_infer=800, downsample_hidden_size=480,
                 output_dim=text["hidden_size"], max_source_positions=1500)
    cfg = config_class(thinker_config=dict(audio_config=audio, text_config=text, pad_token_id=None,
                                           audio_token_id=ids["<|audio_pad|>"],
                                           audio_start_token_id=ids["<|audio_start|>"]))
    torch.set_default_dtype(torch.bfloat16)
    m = model_class(cfg)
    torch.set_default_dtype(torch.float32)
    random_like(m, 7)
    m.thinker.lm_head.weight = m.thinker.model.embed_tokens.weight
    m.save_pretrained(out, max_shard_size=shard)
    WhisperFeatureExtractor(feature_size=128).save_pretrained(out)
    return "qwen3_asr"


def qwen3_asr_06b(out):
    return qwen3_asr(out, dict(d_model=896, encoder_layers=18, encoder_attention_heads=14, encoder_ffn_dim=3584),
                     dict(hidden_size=1024, intermediate_size=3072, num_hidden_layers=28, num_attention_heads=16,
                          num_key_value_heads=8))


def qwen3_asr_17b(out):
    """Two shards, as the maker publishes it."""
    return qwen3_asr(out, dict(d_model=1024, encoder_layers=24, encoder_attention_heads=16, encoder_ffn_dim=4096),
                     dict(hidden_size=2048, intermediate_size=6144, num_hidden_layers=28, num_attention_heads=16,
                          num_key_value_heads=8), shard="3GB")


def mistral_tekken(out, specials, size=131072, n_special=1000):
    """A tekken.json of Mistral's size: the 256 bytes, then distinct synthetic ranks."""
    import tekken

    inner = size - n_special
    tokens = [bytes([b]) for b in range(256)] + [b"w%d" % i for i in range(inner - 256)]
    tekken.write(out / "tekken.json", tokens, specials, n_special)


def voxtral(out, hidden, ffn, layers, seed):
    """Voxtral at the given decoder widths with one encoder and `layers` decoder layers of the real widths,
    the real vocabulary and tekken.json: the whole 3B and 24B models do not fit this machine's memory."""
    from transformers import VoxtralConfig, VoxtralForConditionalGeneration, WhisperFeatureExtractor

    out.mkdir(parents=True)
    specials = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AUDIO]", "[BEGIN_AUDIO]", "[TRANSCRIBE]"]
    mistral_tekken(out, specials)
    cfg = VoxtralConfig(
        audio_config=dict(model_type="voxtral_encoder", hidden_size=1280, intermediate_size=5120,
                          num_hidden_layers=1, num_attention_heads=20, num_mel_bins=128, max_source_positions=1500),
        text_config=dict(model_type="llama", vocab_size=131072, hidden_size=hidden, intermediate_size=ffn,
                         num_hidden_layers=layers, num_attention_heads=32, num_key_value_heads=8, head_dim=128,
                         max_position_embeddings=131072, rope_theta=100000000.0, tie_word_embeddings=False),
        audio_token_id=specials.index("[AUDIO]"))
    torch.set_default_dtype(torch.bfloat16)
    m = VoxtralForConditionalGeneration(cfg)
    torch.set_default_dtype(torch.float32)
    random_like(m, seed)
    m.save_pretrained(out, max_shard_size="1GB")
    WhisperFeatureExtractor(feature_size=128).save_pretrained(out)
    return "voxtral"


def voxtral_mini_3b_cut(out):
    return voxtral(out, 3072, 8192, 1, 8)


def voxtral_small_24b_cut(out):
    """Ours only (--types ''): the Python converter holds the whole file in memory."""
    return voxtral(out, 5120, 32768, 1, 9)


def voxtral_realtime_4b_cut(out):
    """The real widths and vocabulary with one encoder and one decoder layer (as for Voxtral)."""
    from transformers import (VoxtralRealtimeConfig, VoxtralRealtimeFeatureExtractor,
                              VoxtralRealtimeForConditionalGeneration)

    out.mkdir(parents=True)
    mistral_tekken(out, ["<unk>", "<s>", "</s>", "[INST]", "[/INST]"])
    cfg = VoxtralRealtimeConfig(
        audio_config=dict(hidden_size=1280, intermediate_size=5120, num_hidden_layers=1, num_attention_heads=32,
                          head_dim=64, num_mel_bins=128, sliding_window=750),
        text_config=dict(vocab_size=131072, hidden_size=3072, intermediate_size=9216, num_hidden_layers=1,
                         num_attention_heads=32, num_key_value_heads=8, head_dim=128),
        tie_word_embeddings=True)
    torch.set_default_dtype(torch.bfloat16)
    m = VoxtralRealtimeForConditionalGeneration(cfg)
    torch.set_default_dtype(torch.float32)
    random_like(m, 10)
    m.save_pretrained(out)
    VoxtralRealtimeFeatureExtractor(feature_size=128).save_pretrained(out)
    return "voxtral_realtime"
# Granite Speech families and MedASR: transformers' default configurations are the published geometries.
def medasr_105m(out):
    """MedASR's geometry (17 x 512 conformer, 512 pieces, 128 mels), saved with its tokenizer and extractor."""
    from transformers import LasrCTCConfig, LasrFeatureExtractor, LasrForCTC, LasrTokenizer

    m = LasrForCTC(LasrCTCConfig())
    random_like(m, 7)
    m.save_pretrained(out)
    pieces = ["<pad>", "</s>", "<unk>"] + [f"\u2581w{i}" for i in range(3, m.config.vocab_size)]
    LasrTokenizer(vocab=[(p, -float(i)) for i, p in enumerate(pieces)], extra_ids=0).save_pretrained(out)
    LasrFeatureExtractor().save_pretrained(out)
    return "medasr"


def granite_speech5_turboctc(out):
    """Granite Speech 5 TurboCTC's geometry (16 x 1024 conformer, 16,384 pieces, 80 mels) in BF16."""
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers
    from transformers import (GraniteSpeech5CTCConfig, GraniteSpeech5FeatureExtractor, GraniteSpeech5ForCTC,
                              PreTrainedTokenizerFast)

    m = GraniteSpeech5ForCTC(GraniteSpeech5CTCConfig(pad_token_id=0))
    random_like(m, 8)
    with torch.no_grad():
        m.ctc_head.weight.copy_(m.encoder.out.weight)
        m.ctc_head.bias.copy_(m.encoder.out.bias)
    m.to(torch.bfloat16).save_pretrained(out)
    pieces = ["<blank>", "<unk>"] + [f"\u2581w{i}" for i in range(2, m.config.vocab_size)]
    unigram = Tokenizer(models.Unigram([(p, -float(i)) for i, p in enumerate(pieces)], unk_id=1))
    unigram.pre_tokenizer = pre_tokenizers.Metaspace()
    unigram.decoder = decoders.Metaspace()
    PreTrainedTokenizerFast(tokenizer_object=unigram, unk_token="<unk>", pad_token="<blank>").save_pretrained(out)
    GraniteSpeech5FeatureExtractor().save_pretrained(out)
    return "granite_speech5_ctc"


def granite_speech_1b_truncated(out):
    """Granite Speech with transformers' default encoder, a two-layer Q-Former 1024 wide with cross-attention
    in every layer (as the library needs) and a Granite 4.0 1B-sized decoder
    (2048 wide, 16 / 4 heads, 100,352 pieces) cut to 4 of its layers, in BF16: the geometry is not
    published where it could be read, and the whole decoder would not convert within the memory here."""
    from tokenizers import Tokenizer, models, pre_tokenizers
    from transformers import GraniteSpeechConfig, GraniteSpeechForConditionalGeneration, PreTrainedTokenizerFast

    # The library looks for the padding piece too.
    specials = ["<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"]
    vocab_size = 100352
    vocab = {f"w{i}": i for i in range(vocab_size - len(specials))}
    bpe = Tokenizer(models.BPE(vocab=vocab, merges=[]))
    bpe.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok = PreTrainedTokenizerFast(tokenizer_object=bpe, eos_token=specials[0])
    tok.add_special_tokens({"additional_special_tokens": specials[1:]})
    tok.chat_template = "{%- for message in messages %}{{ message['content'] }}{%- endfor %}"
    cfg = GraniteSpeechConfig(
        text_config=dict(model_type="granite", vocab_size=vocab_size, hidden_size=2048, intermediate_size=4096,
                         num_hidden_layers=4, num_attention_heads=16, num_key_value_heads=4,
                         tie_word_embeddings=True),
        projector_config=dict(model_type="blip_2_qformer", hidden_size=1024, num_hidden_layers=2,
                              num_attention_heads=16, intermediate_size=4096, encoder_hidden_size=1024,
                              cross_attention_frequency=1),
        has_lora_adapter=False, audio_token_index=tok.convert_tokens_to_ids("<|audio|>"), tie_word_embeddings=True)
    m = GraniteSpeechForConditionalGeneration(cfg)
    random_like(m, 9)
    m.to(torch.bfloat16).save_pretrained(out)
    tok.save_pretrained(out)
    return "granite_speech"


# GigaAM: the package's modules at v3's geometry (16 x 768 conformer, 64 mels, 20 ms frames every 10 ms, 33
# characters and the blank), saved as the package saves its checkpoints.
def gigaam_v3(out, kind):
    import make_fixtures

    ref = make_fixtures.gigaam_reference()
    from gigaam.decoder import CTCHead, RNNTHead
    from gigaam.encoder import ConformerEncoder

    pre = dict(sample_rate=16000, features=64, n_fft=320, win_length=320, hop_length=160)
    enc = dict(feat_in=64, n_layers=16, d_model=768, subsampling_factor=4, ff_expansion_factor=4,
               self_attention_model="rotary", n_heads=16, pos_emb_max_len=5000, conv_kernel_size=5)
    vocabulary = [" "] + [chr(c) for c in range(ord("\u0430"), ord("\u0430") + 32)]
    classes = len(vocabulary) + 1
    encoder = ConformerEncoder(**enc)
    encoder.pre_encode = ref.Conv1dSubsampling(64, 768, 5)
    for layer in encoder.layers:
        layer.conv.batch_norm = ref.ChannelLayerNorm(768)
    if kind == "ctc":
        head_cfg = dict(feat_in=768, num_classes=classes)
        head = CTCHead(**head_cfg)
    else:
        head_cfg = dict(decoder=dict(pred_hidden=320, pred_rnn_layers=1, num_classes=classes),
                        joint=dict(enc_hidden=768, pred_hidden=320, joint_hidden=320, num_classes=classes))
        head = RNNTHead(**head_cfg)
    holder = torch.nn.Module()
    holder.encoder, holder.head = encoder, head
    random_like(holder, 11)
    out.mkdir(parents=True)
    cfg = dict(encoder=dict(enc, subs_kernel_size=5), head=head_cfg, vocabulary=vocabulary)
    make_fixtures.save_gigaam_checkpoint(out / f"v3_{kind}.ckpt", ref, pre, encoder, head, cfg)
    return "gigaam"


def granite_python_convert(family, source, weight_type, path):
    """The Python converters of these families from a folder, as their command lines run them."""
    module = __import__(family)
    if family == "granite_speech":
        state, config, tokenizer_json, template = module._load_dir(str(source))
        module.convert(state, config, str(path), tokenizer_json, weight_type.lower(), template)
    elif family == "granite_speech5_ctc":
        state, config, pieces, model, bank, frontend = module._load_dir(str(source))
        module.convert(state, config, str(path), pieces, bank, weight_type.lower(), frontend=frontend,
                       tokenizer_model=model)
    elif family == "granite_speech_nar":
        state, config, pieces, bos, eos = module._load_dir(str(source))
        module.convert(state, config, str(path), pieces, bos, eos, weight_type=weight_type.lower())
    else:
        state, config, pieces, bank, frontend = module._load_dir(str(source))
        module.convert(state, config, str(path), pieces, bank, weight_type.lower(), frontend=frontend)


GRANITE_FAMILIES = ("granite_speech", "granite_speech5_ctc", "granite_speech_nar", "medasr")


def python_convert(family, source, weight_type, path):
    if family in GRANITE_FAMILIES:
        granite_python_convert(family, source, weight_type, path)
    elif family == "parakeet" and list(source.glob("*.nemo")):
        import parakeet

        [nemo] = source.glob("*.nemo")
        state, config, frontend, vocabulary = parakeet.from_nemo(str(nemo))
        parakeet.convert(state, config, str(path), weight_type.lower(), frontend=frontend, variant=nemo.stem,
                         vocabulary=vocabulary)
    elif family == "canary":
        import canary

        [nemo] = source.glob("*.nemo")
        state, config, frontend, processors, prompt_format, positions = canary.from_nemo(str(nemo))
        canary.convert(state, config, str(path), processors, weight_type.lower(), prompt_format, frontend=frontend,
                       variant=nemo.stem, positions=positions)
    elif family == "sortformer":
        import sortformer

        [nemo] = source.glob("*.nemo")
        state, cfg = sortformer._load_nemo(str(nemo))
        sortformer.convert(state, cfg, str(path), weight_type.lower())
    elif family == "ecapa_tdnn":
        import ecapa_tdnn

        e = torch.load(source / "embedding_model.ckpt", map_location="cpu")
        c = torch.load(source / "classifier.ckpt", map_location="cpu")
        codes, names = ecapa_tdnn.read_label_encoder(str(source / "label_encoder.txt"))
        ecapa_tdnn.convert(e, c, ecapa_tdnn.geometry_of(e, c), codes, names, str(path), weight_type.lower())
    elif family == "sensevoice":
        import sensevoice

        state, config, pieces = sensevoice.load_funasr(str(source))
        sensevoice.convert(state, config, pieces, str(path), weight_type.lower())
    elif family == "gigaam":
        module = __import__("gigaam")
        [checkpoint] = source.glob("*.ckpt")
        module.convert_checkpoint(str(checkpoint), str(path), weight_type.lower())
    elif family == "funasr_nano":
        import funasr_nano

        funasr_nano.convert_funasr(str(source), str(path), weight_type.lower())
    elif family == "whisper":
        import whisper

        state, desc = whisper.load_transformers(str(source))
        [written] = whisper.convert(state, desc, str(source / "tokenizer.json"), str(path)[:-len(".gguf")] + "-py",
                                    [weight_type.lower()], "whisper", None)
        os.replace(written, path)
    elif family == "cohere_asr":
        import cohere

        state, config, frontend = cohere._load_dir(str(source))
        cohere.convert(state, config, str(path), weight_type.lower(), model_dir=str(source), frontend=frontend)
    elif family == "qwen3_asr":
        import qwen3_asr

        state, config, frontend, template = qwen3_asr._load_dir(str(source))
        qwen3_asr.convert(state, config, str(path), weight_type.lower(), model_dir=str(source), frontend=frontend)
    elif family in ("voxtral", "voxtral_realtime"):
        module = __import__(family)
        state, config, vocab, frontend, bank = module._load_dir(str(source))
        module.convert(state, config, str(path), weight_type.lower(), vocabulary=vocab, frontend=frontend,
                       filterbank=bank)
    else:
        module = __import__(family)
        state, config = module._load_dir(str(source))
        module.convert(state, config, str(path), weight_type.lower(), model_dir=str(source))


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


MODELS = {"whisper-base": whisper_base, "whisper-base-trained": whisper_base_trained, "moonshine-tiny": moonshine_tiny,
          "sortformer-4spk": sortformer_4spk, "ecapa-voxlingua107": ecapa_voxlingua107,
          "parakeet-tdt-110m": parakeet_tdt_110m,
          "sensevoice-small": sensevoice_small,
          "canary-180m-flash": canary_180m_flash,
          "cohere-transcribe-truncated": cohere_transcribe_truncated,
          "fun-asr-nano-2512": funasr_nano_2512}
MODELS.update({"qwen3-asr-0.6b": qwen3_asr_06b, "qwen3-asr-1.7b": qwen3_asr_17b,
               "voxtral-mini-3b-1-layer": voxtral_mini_3b_cut, "voxtral-small-24b-1-layer": voxtral_small_24b_cut,
               "voxtral-realtime-4b-1-layer": voxtral_realtime_4b_cut})
MODELS.update({"medasr-105m": medasr_105m, "granite-speech5-turboctc": granite_speech5_turboctc,
               "granite-speech-1b-truncated": granite_speech_1b_truncated})
MODELS.update({"gigaam-v3-ctc": lambda out: gigaam_v3(out, "ctc"),
               "gigaam-v3-rnnt": lambda out: gigaam_v3(out, "rnnt")})


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model", nargs="?", default="whisper-base", choices=sorted(MODELS))
    ap.add_argument("--types", default="F32,F16,Q8_0")
    ap.add_argument("--extra", default="Q4_K_M")
    ap.add_argument("--bench", default=str(ROOT / "build" / "release" / "bench" / "model_convert_bench"))
    ap.add_argument("--make", metavar="DIR", help="only save the random checkpoint into DIR/source (run apart, so "
                    "that the model's memory is gone before the converters run)")
    args = ap.parse_args()
    if args.make:
        print(MODELS[args.model](Path(args.make) / "source"))
        return 0
    failed = False
    with tempfile.TemporaryDirectory() as d:
        source = Path(d) / "source"
        made = subprocess.run([sys.executable, __file__, args.model, "--make", d], capture_output=True, text=True)
        if made.returncode != 0:
            print(made.stderr[-4000:])
            return 1
        family = made.stdout.strip().splitlines()[-1]
        size = sum(f.stat().st_size for f in source.iterdir())
        print(f"{args.model}: checkpoint {size / 2**20:.1f} MiB")
        for t in [t for t in args.types.split(",") if t] + [t for t in args.extra.split(",") if t]:
            ours = Path(d) / f"ours-{t}.gguf"
            bench = subprocess.run([args.bench, family, str(source), t, str(ours)], capture_output=True, text=True)
            if bench.returncode != 0:
                print(f"{t}: ours failed: {bench.stderr.strip()} {bench.stdout.strip()}")
                failed = True
                continue
            line = f"{t}: {ours.stat().st_size / 2**20:.1f} MiB, ours: {bench.stdout.strip()}"
            if t in args.types.split(","):
                theirs = Path(d) / f"python-{t}.gguf"
                start = time.monotonic()
                python_convert(family, source, t, theirs)
                same = sha256(ours) == sha256(theirs)
                failed |= not same
                line += f"; python {time.monotonic() - start:.1f} s; {'identical' if same else 'DIFFERENT'}"
                theirs.unlink()
            ours.unlink()
            print(line, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
