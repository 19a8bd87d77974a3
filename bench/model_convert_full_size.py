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


def python_convert(family, source, weight_type, path):
    if family == "whisper":
        import whisper

        state, desc = whisper.load_transformers(str(source))
        [written] = whisper.convert(state, desc, str(source / "tokenizer.json"), str(path)[:-len(".gguf")] + "-py",
                                    [weight_type.lower()], "whisper", None)
        os.replace(written, path)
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


MODELS = {"whisper-base": whisper_base, "moonshine-tiny": moonshine_tiny}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model", nargs="?", default="whisper-base", choices=sorted(MODELS))
    ap.add_argument("--types", default="F32,F16,Q8_0")
    ap.add_argument("--extra", default="Q4_K_M")
    ap.add_argument("--bench", default=str(ROOT / "build" / "release" / "bench" / "model_convert_bench"))
    args = ap.parse_args()
    failed = False
    with tempfile.TemporaryDirectory() as d:
        source = Path(d) / "source"
        family = MODELS[args.model](source)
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
