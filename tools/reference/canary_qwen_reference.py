"""Canary-Qwen reference: the composition of transformers' ParakeetEncoder, an nn.Linear projection and
Qwen3ForCausalLM, with random weights, converted to our model files, and its outputs on espeak-ng speech.

    tools/reference/.venv/bin/python tools/reference/canary_qwen_reference.py BUILD_DIR

No transformers class holds the whole model, so the splice is composed here: the prompt is embedded with
the language model's own table, the placeholder rows are replaced by the projected encoder frames, and the
result goes in as inputs_embeds. The prompt text and the projection follow our model file's rules.

Writes, under speech/src/arch/canary_qwen/tests/golden/:
  canary_qwen.gguf       F32, converted by tools/convert/canary_qwen.py
  canary_qwen_bf16.gguf  the same weights with every matrix in BF16
  reference.gguf         "affix.prefix" / "affix.suffix": tokenizers' encoding of the prompt texts with the
                         chat pieces around them; then per weight set W in ("f32", "bf16"): "W.mel" (our
                         features [frames, 128], as bench/canary_qwen_bench dumps them), "W.proj" (the
                         projected encoder output [T, 64]), "W.prompt", "W.logits" (log-softmax of the
                         prefill's last position and of the next three steps, [4, V]), "W.tokens" (greedy,
                         recomputed without a cache, up to STEPS or the end token) and "W.margins" (each
                         step's gap between the two best logits). The bf16 set runs on the BF16-rounded
                         weights.

Geometry: encoder 64 wide, 2 layers, 4 heads, ff 128, kernel 9, 16 subsampling channels, 128 mel bands, no
input scaling; language model 64 wide, 2 layers, 4 query and 2 key/value heads of 16, ff 128, rope_theta 1e6,
2048 positions, head tied to the embedding. Everything runs in float64. Weights are drawn at about 0.2
(the classes initialise at 0.02) and the batch-norm statistics are random, so every block changes its input.
"""

import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch
from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers, trainers
from transformers import ParakeetEncoder, ParakeetEncoderConfig, Qwen3Config, Qwen3ForCausalLM

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import canary_qwen as converter  # noqa: E402
from golden_gguf import GoldenWriter  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "canary_qwen", "tests", "golden")
AUDIO = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
SEED = 20261217
STEPS = 24
SPECIAL = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"]
PREFIX_TEXT = "user\nTranscribe the following: "
SUFFIX_TEXTS = ("\n", "assistant\n")
TEXT = ["user", "assistant", "Transcribe the following: ", "the quick brown fox jumps over the lazy dog",
        "a speech recogniser turns sound into text", "one two three four five six seven eight nine ten"] * 30
# The pre-tokenizer split of Qwen2 vocabularies, as our tokenizer applies it.
QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+"
               r"|\s+(?!\S)|\s+")
ENCODER = dict(hidden_size=64, num_hidden_layers=2, num_attention_heads=4, intermediate_size=128, conv_kernel_size=9,
               subsampling_conv_channels=16, num_mel_bins=128, scale_input=False)
LLM = dict(hidden_size=64, intermediate_size=128, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
           head_dim=16, max_position_embeddings=2048, tie_word_embeddings=True, rms_norm_eps=1e-6,
           rope_theta=1e6, rope_parameters={"rope_type": "default", "rope_theta": 1e6})


def vocabulary():
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(QWEN2_SPLIT), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=400, special_tokens=SPECIAL, show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator(TEXT, trainer)
    data = json.loads(tok.to_str())
    pieces, merges, types = converter.vocabulary(data)
    for needed in ("user", "assistant"):
        if needed not in pieces:
            raise SystemExit(f"the vocabulary lacks {needed!r}")
    return tok, pieces, merges, types


def randomise(module, g):
    with torch.no_grad():
        for name, p in module.named_parameters():
            if p.ndim >= 2:
                a = min(0.2, math.sqrt(3.0 / p[0].numel())) * math.sqrt(3.0)
                p.copy_((torch.rand(p.shape, generator=g, dtype=p.dtype) * 2 - 1) * a)
            elif "norm" in name and name.endswith("weight"):
                p.copy_(torch.rand(p.shape, generator=g, dtype=p.dtype) * 0.4 + 0.8)
            else:
                p.copy_((torch.rand(p.shape, generator=g, dtype=p.dtype) * 2 - 1) * 0.1)
        for buf_name, buf in module.named_buffers():
            if buf_name.endswith("running_mean"):
                buf.copy_((torch.rand(buf.shape, generator=g, dtype=buf.dtype) * 2 - 1) * 0.2)
            elif buf_name.endswith("running_var"):
                buf.copy_(torch.rand(buf.shape, generator=g, dtype=buf.dtype) + 0.5)


def build(n_pieces, eos, pad):
    g = torch.Generator().manual_seed(SEED)
    encoder = ParakeetEncoder(ParakeetEncoderConfig(**ENCODER)).eval()
    projection = torch.nn.Linear(ENCODER["hidden_size"], LLM["hidden_size"])
    config = Qwen3Config(vocab_size=n_pieces, eos_token_id=eos, pad_token_id=pad, **LLM)
    config._attn_implementation = "eager"
    llm = Qwen3ForCausalLM(config).eval()
    for m in (encoder, projection, llm):
        randomise(m, g)
    llm.tie_weights()
    return encoder, projection, llm


def round_matrices_bf16(*modules):
    """Every weight our BF16 file stores as BF16 (linear layers and the embedding), rounded in place."""
    with torch.no_grad():
        for module in modules:
            for m in module.modules():
                if isinstance(m, (torch.nn.Linear, torch.nn.Embedding)):
                    m.weight.copy_(m.weight.to(torch.bfloat16).to(m.weight.dtype))


def states(encoder, projection, llm):
    llm_state = {k: v for k, v in llm.state_dict().items()}
    return encoder.state_dict(), encoder.config.to_dict(), projection.state_dict(), llm_state, llm.config.to_dict()


def our_features(bench, gguf_path):
    """Our log-mel of AUDIO, [frames, mels], as our run dumps it."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, MURMEX_DUMP_DIR=tmp)
        subprocess.run([bench, gguf_path, AUDIO, "2"], env=env, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(tmp, "enc.mel.in.json"), encoding="utf-8") as f:
            shape = json.load(f)["shape"]
        mel = np.fromfile(os.path.join(tmp, "enc.mel.in.f32"), dtype=np.float32).reshape(shape)
    return mel.T.copy()  # ggml [frames, mels] is row-major (mels, frames)


def greedy(encoder, projection, llm, mel, prefix, suffix, audio_id, eos):
    with torch.no_grad():
        enc = encoder(input_features=torch.from_numpy(mel).double()[None]).last_hidden_state
        proj = projection(enc)[0]
        t_audio = proj.shape[0]
        prompt = prefix + [audio_id] * t_audio + suffix
        table = llm.get_input_embeddings()
        head = torch.cat([table(torch.tensor(prefix)), proj, table(torch.tensor(suffix))])
        out, rows, margins = [], [], []
        for _ in range(STEPS):
            x = torch.cat([head, table(torch.tensor(out, dtype=torch.long))]) if out else head
            logits = llm(inputs_embeds=x[None], use_cache=False).logits[0, -1]
            top = torch.topk(logits, 2).values
            margins.append(float(top[0] - top[1]))
            if len(rows) < 4:
                rows.append(torch.log_softmax(logits, dim=-1).float().numpy())
            nxt = int(torch.argmax(logits))
            out.append(nxt)
            if nxt == eos:
                break
    return proj, prompt, np.stack(rows), out, margins


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: canary_qwen_reference.py BUILD_DIR")
    bench = os.path.join(sys.argv[1], "bench", "canary_qwen_bench")
    torch.set_num_threads(2)
    os.makedirs(OUT, exist_ok=True)
    tok, pieces, merges, types = vocabulary()
    ids = {p: i for i, p in enumerate(pieces)}
    eos = ids["<|im_end|>"]
    prefix = [ids["<|im_start|>"]] + tok.encode(PREFIX_TEXT).ids
    suffix = ([ids["<|im_end|>"]] + tok.encode(SUFFIX_TEXTS[0]).ids + [ids["<|im_start|>"]] +
              tok.encode(SUFFIX_TEXTS[1]).ids)
    encoder, projection, llm = build(len(pieces), eos, ids["<|endoftext|>"])
    encoder, projection, llm = encoder.double(), projection.double(), llm.double()

    w = GoldenWriter(os.path.join(OUT, "reference.gguf"), "canary_qwen")
    w.tensor("affix.prefix", np.array(prefix, dtype=np.int32))
    w.tensor("affix.suffix", np.array(suffix, dtype=np.int32))
    for kind, name in (("f32", "canary_qwen.gguf"), ("bf16", "canary_qwen_bf16.gguf")):
        path = os.path.join(OUT, name)
        if kind == "bf16":
            round_matrices_bf16(encoder, projection, llm)
        converter.convert(*states(encoder, projection, llm), path, pieces, merges, kind, types,
                          audio_locator="<|audio|>", variant="canary-qwen-tiny")
        mel = our_features(bench, path)
        proj, prompt, rows, tokens, margins = greedy(encoder, projection, llm, mel, prefix, suffix,
                                                     ids["<|audio|>"], eos)
        w.tensor(f"{kind}.mel", mel)
        w.tensor(f"{kind}.proj", proj.float())
        w.tensor(f"{kind}.prompt", np.array(prompt, dtype=np.int32))
        w.tensor(f"{kind}.logits", rows)
        w.tensor(f"{kind}.tokens", np.array(tokens, dtype=np.int32))
        w.tensor(f"{kind}.margins", np.array(margins, dtype=np.float32))
        print(kind, "T_audio", proj.shape[0], "tokens", tokens, "smallest margin", min(margins))
    w.close()
    print("pieces", len(pieces), "wrote", OUT)


if __name__ == "__main__":
    main()
