#!/usr/bin/env python3
"""Measures the CPU speed of the catalog's speech models and writes it into speed.json, which
generate.py turns into the catalog's "performance"."cpu" figures and its "benchmarks" object.

    tools/reference/.venv/bin/python tools/catalog/measure_speed.py [GEOMETRY ...] [--until HH:MM]
        [--build BUILD_DIR] [--runs 3] [--list] [--prebuild] [--wait]

Each geometry is one model file at a catalog model's real size in the catalog's default type (Q8_0):
the trained file of the model cache where set-up installs one, otherwise random weights of the published
shape (speed does not depend on their values), written by the real-geometry generators and the benchmark
builders with every layer of the released model. Models of one geometry share its figure; --list shows
which. The timing is bench/moonshine_bench (a plain murmex_run, whatever the family; Whisper through
bench/whisper_run_bench, one greedy attempt with segment timestamps) on 30 s of espeak-ng speech, two
threads pinned to CPUs 10 and 11: a warm-up run, then the median of --runs runs; speed = audio seconds /
processing seconds.

A random decoder stops wherever its weights lead it, so for the families that write their text token by
token the decode time is scaled to the token count of the trained Whisper base transcript of the same clip
(both are printed). Transducer and CTC heads are timed as they run. Geometries are measured in the order
given (small and popular first) and written after each one; --until stops starting new ones at that
time. Files are kept in ~/.cache/sonvera/catalog-speed/<geometry>/ (delete one to write it again);
--prebuild writes them ahead of the measuring, and --wait measures each once it is there. Building a
file at full size and measuring the larger ones go through the heavy-run wrapper named by SONVERA_BIGMEM
(a command that waits for a memory slot), when it is set.
"""

import argparse
import datetime
import json
import os
import platform
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
OUTPUT = HERE / "speed.json"
CACHE = Path.home() / ".cache" / "sonvera"
SPEED_CACHE = CACHE / "catalog-speed"
TRAINED = CACHE / "models" / "gguf"
CPUS = "10,11"
THREADS = 2
AUDIO_SECONDS = 30
# Files above this size are measured through the heavy-run wrapper: their run may pass 3 GB.
BIG_FILE_BYTES = 2 << 30

sys.path.insert(0, str(ROOT / "tools" / "reference" / "real_geometry"))
sys.path.insert(0, str(ROOT / "tools" / "reference"))
sys.path.insert(0, str(ROOT / "tools" / "convert"))
sys.path.insert(0, str(ROOT / "bench"))

import large_makers as large  # noqa: E402


load_module = large.load_module
real_geometry = large.real_geometry


# ---- makers: each writes model-Q8_0.gguf into its folder ------------------------------------------------


def trained(filename):
    def make(folder):
        return TRAINED / filename
    make.trained = make.ready_made = True
    make.whisper = filename.startswith("whisper")
    return make


def light(maker):
    """Marks a maker that stays well below 3 GB (its model is written and converted a tensor at a time, or
    is small): it runs without the heavy-run wrapper."""
    maker.light = True
    return maker


def single_run(maker):
    """Marks a model whose run takes minutes on two threads: one run after the warm-up."""
    maker.single_run = True
    return maker


def decoder(maker):
    """Marks a maker whose model writes its text token by token, each token a pass of its decoder."""
    maker.decoder = True
    return maker


WHISPER = {  # published widths, heads, feed-forward, encoder and decoder layers, mel bands, vocabulary
    "tiny": dict(d_model=384, heads=6, ffn=1536, layers=(4, 4), mels=80, vocab=51865),
    "small": dict(d_model=768, heads=12, ffn=3072, layers=(12, 12), mels=80, vocab=51865),
    "medium": dict(d_model=1024, heads=16, ffn=4096, layers=(24, 24), mels=80, vocab=51865),
    "large-v2": dict(d_model=1280, heads=20, ffn=5120, layers=(32, 32), mels=80, vocab=51865),
    "large-v3": dict(d_model=1280, heads=20, ffn=5120, layers=(32, 32), mels=128, vocab=51866),
    "large-v3-turbo": dict(d_model=1280, heads=20, ffn=5120, layers=(32, 4), mels=128, vocab=51866),
}


def whisper_large(size, folder):
    """Saved as transformers saves it and converted by the application's converter, tensor by tensor: the
    Python converter holds every tensor in F32 at once, more than a large model leaves room for."""
    from transformers import GenerationConfig

    half_precision()
    rg = real_geometry("whisper")
    rg.CASES[size] = WHISPER[size]
    source = folder / "source"
    model = rg.build(size)
    model.save_pretrained(source)
    tokenizer, suppress, begin, langs, ids = rg.vocabulary(size, source)
    pieces = {i: p for p, i in ids.items()}
    generation = GenerationConfig.from_model_config(model.config)
    generation.suppress_tokens, generation.begin_suppress_tokens = suppress, begin
    generation.lang_to_id = {pieces[i]: i for i in langs}
    generation.save_pretrained(source)
    del model
    path = folder / "model-Q8_0.gguf"
    bench = Path(os.environ.get("SONVERA_BUILD", ROOT / "build" / "release")) / "bench" / "model_convert_bench"
    subprocess.run([str(bench), "whisper", str(source), "Q8_0", str(path)], check=True)
    for file in source.iterdir():
        file.unlink()
    source.rmdir()
    return path


def whisper(size):
    def make(folder):
        import tempfile

        c = WHISPER[size]
        if c["d_model"] >= 1280:
            return whisper_large(size, folder)
        rg = real_geometry("whisper")
        rg.CASES[size] = c
        if c["d_model"] >= 1024:
            half_precision()
        model = rg.build(size)
        state = {k: v.detach().numpy() for k, v in model.state_dict().items()}
        with tempfile.TemporaryDirectory() as tmp:
            tokenizer, suppress, begin, langs, _ = rg.vocabulary(size, tmp)
            desc = rg.converter.describe(state, {"encoder": c["heads"], "decoder": c["heads"]}, *c["layers"],
                                         {"suppress_tokens": suppress, "begin_suppress_tokens": begin,
                                          "lang_ids": langs})
            [written] = rg.converter.convert(state, desc, str(tokenizer), str(folder / "model"), ["q8_0"],
                                             "whisper", False)
        return Path(written)
    make.whisper = True
    make.decoder = True
    return make


PARAKEET = {  # TDT models: FastConformer width, blocks, heads, feed-forward, mel bands; pieces
    "tdt-0.6b": dict(hidden_size=1024, num_hidden_layers=24, num_attention_heads=8, intermediate_size=4096,
                     pieces=8192),
    "tdt-1.1b": dict(hidden_size=1024, num_hidden_layers=42, num_attention_heads=8, intermediate_size=4096,
                     pieces=1024),
    "tdt-110m": dict(hidden_size=512, num_hidden_layers=17, num_attention_heads=8, intermediate_size=2048,
                     pieces=1024, mels=80),
}


def parakeet(case):
    def make(folder):
        import torch

        rg = real_geometry("parakeet")
        c = PARAKEET[case]
        base = dict(rg.CASES["tdt-0.6b"])
        encoder = dict(base["encoder"], hidden_size=c["hidden_size"], num_hidden_layers=c["num_hidden_layers"],
                       num_attention_heads=c["num_attention_heads"], intermediate_size=c["intermediate_size"],
                       num_mel_bins=c.get("mels", 128))
        rg.CASES[case] = dict(base, encoder=encoder, pieces=c["pieces"])
        torch.set_num_threads(4)
        model = rg.build(case)
        pieces = ["<unk>"] + [f"\u2581p{i}" for i in range(1, c["pieces"])]
        path = folder / "model-Q8_0.gguf"
        rg.converter.convert(model.state_dict(), model.config.to_dict(), str(path), "q8_0", pieces=pieces,
                             variant=f"speed-{case}")
        return path
    return make


def bench_writer(script, produced):
    """A benchmark's own writer of its random model at the published geometry."""
    def make(folder):
        # The converters' folder holds modules named like the makers' packages (gigaam.py).
        sys.path.remove(str(ROOT / "tools" / "convert"))
        module = load_module(Path(script).stem, ROOT / "bench" / script)
        module.write_models(str(folder))
        for other in folder.iterdir():
            if other.is_dir():
                shutil.rmtree(other)
            elif other.name != produced:
                other.unlink()
        return folder / produced
    return make


def cached_real_geometry(family, case):
    """A real-geometry file that has every layer of the released model."""
    def make(folder):
        return CACHE / "real-geometry" / family / case / "model-Q8_0.gguf"
    make.ready_made = True
    return make


def canary(case, encoder_layers, decoder_layers, encoder=None, decoder=None):
    """The real-geometry generator's Canary widths, or those `encoder` and `decoder` change, with the
    published number of blocks."""
    def make(folder):
        rg = real_geometry("canary")
        base = rg.CASES["1b-v2"]
        encoder_config = dict(base["encoder"], num_hidden_layers=encoder_layers, **(encoder or {}))
        decoder_config = dict(base["decoder"], num_hidden_layers=decoder_layers, **(decoder or {}))
        rg.CASES[case] = dict(encoder=encoder_config, decoder=decoder_config)
        sp = rg.vocabulary(decoder_config["vocab_size"])
        model = rg.build(case)
        state = dict(model.state_dict())
        width, decoder_width = encoder_config["hidden_size"], decoder_config["hidden_size"]
        if width != decoder_width:
            # NeMo's projection between the two widths, which transformers' class does not hold.
            import torch

            state["model.encoder_decoder_proj.weight"] = torch.randn(decoder_width, width) / width ** 0.5
            state["model.encoder_decoder_proj.bias"] = torch.zeros(decoder_width)
        path = folder / "model-Q8_0.gguf"
        rg.converter.convert(state, model.config.to_dict(), str(path), [(None, sp)], "q8_0",
                             languages=["en", "de"], pairs=["en>de", "de>en"], variant=f"speed-{case}")
        return path
    return make


def gigaam_ctc(folder):
    """The real-geometry generator's GigaAM v3 CTC with all 16 blocks."""
    rg = real_geometry("gigaam")
    cfg = rg.CASES["v3-ctc"]
    cfg["encoder"]["n_layers"] = 16
    model = rg.build("v3-ctc")
    window, filterbank = rg.converter.frontend_arrays(cfg["preprocessor"])
    path = folder / "model-Q8_0.gguf"
    rg.converter.convert(model.state_dict(), cfg, str(path), rg.ALPHABET, window, filterbank, "q8_0",
                         variant="speed-gigaam-v3-ctc")
    return path


def multitalker(folder):
    """The cache-aware 0.6B file with the multitalker benchmark's speaker kernels and the published
    4-speaker Sortformer embedded (bench/parakeet_multitalker_model.py)."""
    host = built_file("parakeet-streaming-0.6b")
    if host is None:
        sys.exit("multitalker: the parakeet-streaming-0.6b file is written first")
    subprocess.run([sys.executable, str(ROOT / "bench" / "sortformer_model.py"), str(folder)], check=True)
    path = folder / "model-Q8_0.gguf"
    subprocess.run([sys.executable, str(ROOT / "bench" / "parakeet_multitalker_model.py"), str(host),
                    str(folder / "sortformer.pt"), str(path)], check=True)
    for other in folder.glob("sortformer*"):
        other.unlink()
    return path


def half_precision():
    """Weights built in F16: half the memory of a full-size model; the converters read them as F32."""
    import torch

    torch.set_default_dtype(torch.float16)


QWEN3_ASR = {  # the published stacks of the generator's geometry (Qwen3-ASR-0.6B)
    "0.6b": (dict(encoder_layers=18), dict(num_hidden_layers=28)),
}


def qwen3_asr(size):
    def make(folder):
        half_precision()
        rg = real_geometry("qwen3_asr")
        audio, text = QWEN3_ASR[size]
        rg.AUDIO.update(audio)
        rg.TEXT.update(text)
        tok = rg.qwen_decoder.tokenizer(rg.SPECIAL)
        pieces, merges, types = rg.qwen_decoder.pieces(tok)
        model = rg.build({p: i for i, p in enumerate(pieces)})
        state = {k: v for k, v in model.state_dict().items() if k != "lm_head.weight"}
        path = folder / "model-Q8_0.gguf"
        rg.converter.convert(state, model.config.to_dict(), str(path), "q8_0", pieces=pieces, merges=merges,
                             types=types, variant=f"speed-qwen3-asr-{size}")
        return path
    return decoder(make)


def moss(folder):
    """The real-geometry generator's model with every layer: 24 encoder blocks and 28 decoder layers (the
    generator keeps one count for both, so the encoder's extra blocks are dropped)."""
    import torch

    half_precision()
    rg = real_geometry("moss")
    rg.LAYERS = 28
    tok = rg.qwen_decoder.tokenizer(rg.SPECIAL, [rg.converter.INSTRUCTION, "0 1 2 3 4 5 6 7 8 9"])
    model = rg.build(tok.get_vocab())
    tower = model.model.audio_tower
    tower.layers = torch.nn.ModuleList(list(tower.layers)[:24])
    model.config.audio_config.num_hidden_layers = 24
    fe = rg.extractor()
    state = {k: v for k, v in model.state_dict().items() if k != "lm_head.weight"}
    path = folder / "model-Q8_0.gguf"
    rg.converter.convert(state, model.config.to_dict(), str(path), "q8_0", tokenizer=tok,
                         frontend=dict(sampling_rate=16000, hop_length=160, n_fft=400, chunk_length=30,
                                       n_samples=rg.CHUNK, nb_max_frames=fe.nb_max_frames),
                         filterbank=fe.mel_filters, variant="speed-moss-transcribe-diarize")
    return path


def funasr_nano(folder):
    """The benchmark's model at the published Fun-ASR-Nano-2512 geometry (its config's defaults)."""
    half_precision()
    module = load_module("funasr_nano_vs_transformers", ROOT / "bench" / "funasr_nano_vs_transformers.py")
    import funasr_nano as converter
    import torch
    from transformers import FunAsrNanoForConditionalGeneration

    torch.manual_seed(0)
    model = FunAsrNanoForConditionalGeneration(module.config()).eval()
    model.tie_weights()
    types = [1] * 256 + [3, 3, 1, 1, 1, 3] + [1] * (module.VOCAB - 262)
    path = folder / "model-Q8_0.gguf"
    converter.convert({k: v.detach() for k, v in model.state_dict().items()}, model.config.to_dict(), str(path),
                      "q8_0", pieces=module.pieces(), merges=["w 1"], types=types, variant="speed-fun-asr-nano")
    return path


# (geometry, models sharing it, maker), small and popular models first.
GEOMETRIES = [
    ("moonshine-tiny", ["moonshine-tiny", "moonshine-tiny-ar", "moonshine-tiny-ja", "moonshine-tiny-ko",
                        "moonshine-tiny-uk", "moonshine-tiny-vi", "moonshine-tiny-zh"],
     trained("moonshine-tiny-Q8_0.gguf")),
    ("moonshine-base", ["moonshine-base", "moonshine-base-ar", "moonshine-base-ja", "moonshine-base-ko",
                        "moonshine-base-uk", "moonshine-base-vi", "moonshine-base-zh"],
     trained("moonshine-base-Q8_0.gguf")),
    ("whisper-tiny.en", ["whisper-tiny.en"], trained("whisper-tiny.en-Q8_0.gguf")),
    ("whisper-base", ["whisper-base", "whisper-base.en"], trained("whisper-base-Q8_0.gguf")),
    ("whisper-tiny", ["whisper-tiny"], whisper("tiny")),
    ("whisper-small", ["whisper-small", "whisper-small.en"], whisper("small")),
    # Orukeet, Parakeet Primeline and Parakeet Ultra are Parakeet 0.6B fine-tunes whose files are not listed:
    # taken at the TDT 0.6B shape.
    ("parakeet-tdt-0.6b", ["parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v2", "orukeet", "parakeet-primeline",
                           "parakeet-ultra"], parakeet("tdt-0.6b")),
    ("sensevoice-small", ["SenseVoiceSmall"], bench_writer("sensevoice_vs_torch.py", "sensevoice-q8_0.gguf")),
    ("gigaam-v3-rnnt", ["gigaam-v3-rnnt", "gigaam-v3-e2e-rnnt"],
     bench_writer("gigaam_vs_torch.py", "gigaam-q8_0.gguf")),
    ("medasr", ["medasr"], cached_real_geometry("medasr", "ctc")),
    ("moonshine-streaming-tiny", ["moonshine-streaming-tiny"],
     decoder(cached_real_geometry("moonshine_streaming", "tiny"))),
    ("parakeet-tdt-110m", ["parakeet-tdt_ctc-110m"], parakeet("tdt-110m")),
    ("canary-1b-v2", ["canary-1b-v2"], decoder(canary("1b-v2", 32, 8))),
    ("whisper-medium", ["whisper-medium", "whisper-medium.en"], whisper("medium")),
    ("whisper-large-v3-turbo", ["whisper-large-v3-turbo"], whisper("large-v3-turbo")),
    ("qwen3-asr-0.6b", ["Qwen3-ASR-0.6B"], qwen3_asr("0.6b")),
    # The MLT model is the same 0.8B class; its files are not listed.
    ("fun-asr-nano", ["Fun-ASR-Nano-2512", "Fun-ASR-MLT-Nano-2512"], decoder(funasr_nano)),
    # The NC model's files are not listed; it is the same class at the same size.
    ("granite-speech-5-ctc", ["granite-speech-5.0-470m-turboctc", "granite-speech-5.0-470m-turboctc-nc"],
     bench_writer("granite_speech5_ctc_vs_transformers.py", "granite5_ctc-q8_0.gguf")),
    ("parakeet-tdt-1.1b", ["parakeet-tdt-1.1b", "parakeet-tdt_ctc-1.1b"], parakeet("tdt-1.1b")),
    ("moss-transcribe-diarize", ["MOSS-Transcribe-Diarize"], decoder(moss)),
    ("gigaam-v3-ctc", ["gigaam-v3-ctc", "gigaam-v3-e2e-ctc"], light(gigaam_ctc)),
    ("parakeet-ctc-0.6b", ["parakeet-ctc-0.6b"], light(large.parakeet("ParakeetForCTC", "ParakeetCTCConfig"))),
    ("parakeet-rnnt-0.6b", ["parakeet-rnnt-0.6b"],
     light(large.parakeet("ParakeetForRNNT", "ParakeetRNNTConfig", vocab_size=1025, blank_token_id=1024,
                          pad_token_id=1024))),
    # Parakeet Unified's files are not listed: taken at the cache-aware 0.6B shape it shares.
    ("parakeet-streaming-0.6b", ["nemotron-speech-streaming-en-0.6b", "parakeet-unified-en-0.6b"],
     light(large.parakeet("NemotronAsrStreamingForRNNT", "NemotronAsrStreamingConfig"))),
    ("multitalker-parakeet-streaming-0.6b", ["multitalker-parakeet-streaming-0.6b-v1"], light(multitalker)),
    ("nemotron-3.5-asr-streaming-0.6b", ["nemotron-3.5-asr-streaming-0.6b"],
     light(large.parakeet("Nemotron3_5AsrForRNNT", "Nemotron3_5AsrConfig", prompt_dictionary={"en-US": 0}))),
    # Canary 1B has 24 encoder and 24 decoder blocks; the Flash models 32 (180M: 17, 512 wide) and 4; both
    # Flash models and 1B keep 5248 pieces.
    ("canary-180m-flash", ["canary-180m-flash"],
     light(decoder(canary("180m-flash", 17, 4, encoder=dict(hidden_size=512, intermediate_size=2048),
                          decoder=dict(vocab_size=5248))))),
    ("canary-1b-flash", ["canary-1b-flash"], decoder(canary("1b-flash", 32, 4, decoder=dict(vocab_size=5248)))),
    ("canary-1b", ["canary-1b"], decoder(canary("1b", 24, 24, decoder=dict(vocab_size=5248)))),
    ("parakeet-ctc-1.1b", ["parakeet-ctc-1.1b"],
     light(large.parakeet("ParakeetForCTC", "ParakeetCTCConfig", encoder=dict(num_hidden_layers=42)))),
    ("parakeet-rnnt-1.1b", ["parakeet-rnnt-1.1b"],
     light(large.parakeet("ParakeetForRNNT", "ParakeetRNNTConfig", encoder=dict(num_hidden_layers=42),
                          vocab_size=1025, blank_token_id=1024, pad_token_id=1024))),
    ("qwen3-asr-1.7b", ["Qwen3-ASR-1.7B"], decoder(large.qwen3_asr("1.7b"))),
    ("granite-4.0-1b-speech", ["granite-4.0-1b-speech"], decoder(large.granite_speech("4.0-1b"))),
    # The Arabic model is the same class at the same size.
    ("cohere-transcribe", ["cohere-transcribe-03-2026", "cohere-transcribe-arabic-07-2026"],
     decoder(large.converted("cohere_asr", large.cohere))),
    # The Plus model's captured encoder layers widen only the Q-Former's input; its shape is not published.
    ("granite-speech-4.1-2b", ["granite-speech-4.1-2b", "granite-speech-4.1-2b-plus"],
     single_run(decoder(large.granite_speech("4.1-2b")))),
    ("granite-speech-4.1-2b-nar", ["granite-speech-4.1-2b-nar"],
     light(large.converted("granite_speech_nar", large.granite_speech_nar))),
    ("canary-qwen-2.5b", ["canary-qwen-2.5b"], single_run(decoder(large.canary_qwen))),
    ("voxtral-mini-3b", ["Voxtral-Mini-3B-2507"], single_run(decoder(large.converted("voxtral", large.voxtral)))),
    ("voxtral-mini-4b-realtime", ["Voxtral-Mini-4B-Realtime-2602"],
     light(single_run(decoder(large.converted("voxtral_realtime", large.voxtral_realtime))))),
    ("whisper-large-v3", ["whisper-large-v3"], whisper("large-v3")),
    # Breeze ASR 25 is a fine-tune of large-v2; large (v1) has large-v2's shape.
    ("whisper-large-v2", ["whisper-large-v2", "whisper-large", "Breeze-ASR-25"], whisper("large-v2")),
]
# No figure, and why.
NOT_MEASURED = {
    "Voxtral-Small-24B-2507": "too large to run here",
    **{m: "its published shape is not at hand" for m in ("moonshine-streaming-small", "moonshine-streaming-medium")},
}


# ---- measuring ------------------------------------------------------------------------------------------


def wrapped(argv):
    wrapper = os.environ.get("SONVERA_BIGMEM")
    return shlex.split(wrapper) + argv if wrapper else argv


def machine():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def speech(folder):
    import common

    path = folder / f"speech-{AUDIO_SECONDS}s.wav"
    if not path.exists():
        common.speech(path, AUDIO_SECONDS)
    return path


def built_file(name):
    """The geometry's file when it has been written, else None."""
    done = SPEED_CACHE / name / "file"
    if done.exists() and Path(done.read_text().strip()).exists():
        return Path(done.read_text().strip())
    maker = dict((g, m) for g, _, m in GEOMETRIES)[name]
    return maker(SPEED_CACHE / name) if maker.__dict__.get("ready_made") else None


def build_file(name):
    """Runs the maker of one geometry in a process of its own (its memory peak ends with it). A lock per
    geometry lets --prebuild write the next files while the measuring runs."""
    import fcntl

    folder = SPEED_CACHE / name
    folder.mkdir(parents=True, exist_ok=True)
    done = folder / "file"
    with open(folder / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (done.exists() and Path(done.read_text().strip()).exists()):
            argv = ["taskset", "-c", "0-9", sys.executable, __file__, "--make", name]
            maker = dict((g, m) for g, _, m in GEOMETRIES)[name]
            unwrapped = maker.__dict__.get("ready_made") or maker.__dict__.get("light")
            subprocess.run(argv if unwrapped else wrapped(argv), check=True)
    return Path(done.read_text().strip())


def whisper_tokens(text):
    """Tokens of a transcript in the trained Whisper base vocabulary."""
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(CACHE / "models" / "ct2" / "whisper-base" / "tokenizer.json"))
    return len(tokenizer.encode(text, add_special_tokens=False).ids)


def make(name):
    folder = SPEED_CACHE / name
    [maker] = [m for g, _, m in GEOMETRIES if g == name]
    path = maker(folder)
    if not Path(path).exists():
        sys.exit(f"{name}: {path} was not written")
    (folder / "file").write_text(f"{path}\n")


def time_run(build, model, wav, runs, whisper=False):
    """One timed run of a file: bench/moonshine_bench, or for Whisper bench/whisper_run_bench (one greedy
    attempt: a random decoder fails every check of the temperature fallback and would be decoded six
    times over)."""
    bench = Path(build) / "bench"
    argv = ["taskset", "-c", CPUS]
    if whisper:
        argv += [str(bench / "whisper_run_bench"), str(model), str(wav), str(THREADS), "en", str(runs)]
    else:
        argv += [str(bench / "moonshine_bench"), str(model), str(wav), str(THREADS), str(runs)]
    if model.stat().st_size > BIG_FILE_BYTES:
        argv = wrapped(argv)
    env = dict(os.environ, GOMP_SPINCOUNT=os.environ.get("GOMP_SPINCOUNT", "1000"))
    out = subprocess.run(argv, check=True, capture_output=True, encoding="utf-8", errors="replace", env=env).stdout
    run = json.loads(out.strip().splitlines()[-1], strict=False)
    if whisper and not run.get("tokens"):
        run["tokens"] = whisper_tokens(run["text"])  # the run does not count them; its text does
    return run


def speed_of(run, reference_tokens, scale):
    """Speed factor of one run, with a random decoder's time scaled to the reference's token count."""
    seconds = run["run_s"]
    if not scale:
        return run["audio_s"] / seconds, False
    tokens, decode_s = run.get("tokens", 0), run.get("decode_ms", 0.0) / 1000.0
    scaled = tokens > 0 and decode_s > 0 and reference_tokens
    if scaled:
        seconds = seconds - decode_s + decode_s * reference_tokens / tokens
    return run["audio_s"] / seconds, bool(scaled)


def load_measured():
    return json.loads(OUTPUT.read_text()) if OUTPUT.exists() else {}


def save_measured(data):
    # Which figures come from a decoder that writes its text token by token, for the catalog's account of
    # how their time was counted.
    makers = {g: m for g, _, m in GEOMETRIES}
    for name, entry in data.get("geometries", {}).items():
        if name in makers:
            entry["textDecoder"] = bool(makers[name].__dict__.get("decoder"))
    tmp = OUTPUT.with_suffix(".json.tmp")
    tmp.write_text(json.dumps(data, indent=1, ensure_ascii=False) + "\n")
    tmp.replace(OUTPUT)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("geometries", nargs="*")
    ap.add_argument("--until", help="start no new geometry after this time (HH:MM)")
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--prebuild", action="store_true", help="only write the files, in order")
    ap.add_argument("--wait", action="store_true", help="measure files as --prebuild writes them")
    ap.add_argument("--make", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.make:
        make(args.make)
        return 0
    if args.list:
        for name, models, maker in GEOMETRIES:
            kind = "trained" if maker.__dict__.get("trained") else "random"
            print(f"{name} ({kind} weights): {', '.join(models)}")
        for model_id, why in NOT_MEASURED.items():
            print(f"{model_id}: not measured, {why}")
        return 0
    names = args.geometries or [g for g, _, _ in GEOMETRIES]
    unknown = set(names) - {g for g, _, _ in GEOMETRIES}
    if unknown:
        sys.exit(f"unknown geometries: {', '.join(sorted(unknown))}")
    if args.prebuild:
        for name in [g for g, _, _ in GEOMETRIES if g in names]:
            try:
                print(f"{name}: {build_file(name)}", flush=True)
            except subprocess.CalledProcessError as e:
                print(f"{name}: failed: {e}", flush=True)
        return 0
    deadline = None
    if args.until:
        hour, minute = map(int, args.until.split(":"))
        deadline = datetime.datetime.now().replace(hour=hour, minute=minute, second=0, microsecond=0)
    SPEED_CACHE.mkdir(parents=True, exist_ok=True)
    wav = speech(SPEED_CACHE)

    speed = load_measured()
    speed["setup"] = {"machine": machine(), "threads": THREADS, "backend": "CPU", "quantisation": "Q8_0",
                      "audio": f"{AUDIO_SECONDS} s of espeak-ng speech (English, 150 words a minute)",
                      "runs": "a warm-up run, then the median of the geometry's runs (3 unless it says)"}
    geometries = speed.setdefault("geometries", {})
    # The token count a trained decoder writes for the clip: the measure for random decoders.
    reference = time_run(args.build, TRAINED / "whisper-base-Q8_0.gguf", wav, 1, whisper=True)
    speed["setup"]["referenceTokens"] = whisper_tokens(reference["text"])
    print(f"reference: trained Whisper base's transcript has {speed['setup']['referenceTokens']} tokens: "
          f"{reference['text']!r}")

    pending = [(g, m, mk) for g, m, mk in GEOMETRIES if g in names]
    while pending:
        if deadline and datetime.datetime.now() >= deadline:
            print(f"not started, past {args.until}: {', '.join(g for g, _, _ in pending)}")
            break
        # With --wait, files that --prebuild is still writing are measured once they are there.
        ready = [p for p in pending if not args.wait or built_file(p[0])]
        if not ready:
            time.sleep(20)
            continue
        if args.wait:  # files measured without the heavy-run wrapper first: it may wait for a slot
            ready.sort(key=lambda p: built_file(p[0]).stat().st_size > BIG_FILE_BYTES)
        name, models, maker = ready[0]
        pending.remove(ready[0])
        try:
            model = build_file(name)
            runs = 1 if maker.__dict__.get("single_run") else args.runs
            run = time_run(args.build, model, wav, runs, whisper=maker.__dict__.get("whisper", False))
        except subprocess.CalledProcessError as e:
            print(f"{name}: failed: {e}", flush=True)
            continue
        weights = "trained" if maker.__dict__.get("trained") else "random"
        scale = weights == "random" and maker.__dict__.get("decoder", False)
        factor, scaled = speed_of(run, speed["setup"]["referenceTokens"], scale)
        geometries[name] = {"models": models, "weights": weights, "cpu": round(factor, 2),
                            "runSeconds": round(run["run_s"], 3), "tokens": run.get("tokens", 0),
                            "decodeSeconds": round(run.get("decode_ms", 0) / 1000, 3),
                            "decodeScaled": scaled, "peakRssMb": round(run.get("peak_rss_mb", 0)),
                            "runs": runs}
        save_measured(speed)
        shared = f"; shared by {', '.join(models)}" if len(models) > 1 else ""
        note = f", decode scaled from {run.get('tokens')} tokens" if scaled else ""
        print(f"{name} ({weights} weights): {factor:.2f}x real time ({run['run_s']:.2f} s{note}){shared}",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
