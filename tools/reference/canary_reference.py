"""Canary reference: small model files converted from transformers' CanaryForConditionalGeneration.

    tools/reference/.venv/bin/python tools/reference/canary_reference.py [BUILD_DIR]

Writes, under speech/src/arch/canary/tests/golden/:
  canary_single.gguf   random weights, one SentencePiece (BPE) vocabulary of 100 pieces (special tokens inside)
  canary_joined.gguf   random weights with a 48-wide encoder and the encoder-to-decoder projection, the
                       vocabulary an "en" model of 60 pieces followed by a "de" model of 40
  canary_sp/*.model    the SentencePiece models, for checking prefix encodings against their offsets
  reference.gguf       with BUILD_DIR: the class's outputs on the espeak-ng speech of the Parakeet tests, fed
                       our log-mel features (bench/canary_bench dumps them with MURMEX_DUMP_DIR set): per
                       model the features and the encoder output (after the projection), per prompt case
                       the prompt, the log-softmax rows of the prompt pass and of the first three steps,
                       the greedy tokens and each step's margin between the two best logits

The prompts are built here from the SentencePiece models by the model file's rules (the class takes any
decoder_input_ids); prefix ids are SentencePiece's encoding with the language's model plus its offset.
Greedy decoding recomputes the whole decoder each step, so it is independent of any cache.

Geometry: encoder 64 wide (48 in the joined model), 2 layers, 4 heads, ff 128, kernel 9, 16 subsampling
channels, 128 mel bands; decoder 64 wide, 2 layers, 4 heads of 16 (the class defaults to 128 per head),
ff 128, 256 positions. The initializer range is raised to 0.2 and the BatchNorm statistics are random, so
every block changes its input measurably. The class has no encoder-to-decoder projection: the joined model
carries one as an nn.Linear under "model.encoder_decoder_proj" (ours), applied to the encoder output.
"""

import io
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import torch
import sentencepiece as spm
from transformers import CanaryConfig, CanaryForConditionalGeneration

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "convert"))
import canary  # noqa: E402

OUT = os.path.join(ROOT, "speech", "src", "arch", "canary", "tests", "golden")

EN = ["the quick brown fox jumps over the lazy dog", "hello world this is a small test of speech",
      "numbers one two three four five six seven eight nine ten", "the bird listens and writes what it hears"]
DE = ["der schnelle braune fuchs springt über den faulen hund", "hallo welt das ist ein kleiner test",
      "eins zwei drei vier fünf sechs sieben acht neun zehn"]
SPECIAL = ["<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|transcribe|>",
           "<|translate|>", "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>",
           "<|diarize|>", "<|nodiarize|>", "<|emo:undefined|>", "<|en|>", "<|de|>"]
VOCAB = 100


def train(lines, size, symbols=()):
    buf = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter(lines * 20), model_writer=buf, vocab_size=size,
                                   model_type="bpe", unk_id=0, bos_id=-1, eos_id=-1, pad_id=-1,
                                   user_defined_symbols=list(symbols), hard_vocab_limit=True, minloglevel=2,
                                   character_coverage=1.0)
    return buf.getvalue()


def model(encoder_width, seed):
    torch.manual_seed(seed)
    encoder = dict(model_type="parakeet_encoder", hidden_size=encoder_width, num_hidden_layers=2,
                   num_attention_heads=4, intermediate_size=128, conv_kernel_size=9, subsampling_conv_channels=16,
                   num_mel_bins=128, scale_input=False, initializer_range=0.2)
    decoder = dict(hidden_size=64, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=4, head_dim=16,
                   intermediate_size=128, max_position_embeddings=256, vocab_size=VOCAB, initializer_range=0.2,
                   pad_token_id=1, eos_token_id=2, bos_token_id=3)
    config = CanaryConfig(encoder_config=encoder, decoder_config=decoder, vocab_size=VOCAB, pad_token_id=1,
                          eos_token_id=2, bos_token_id=3, decoder_start_token_id=4, initializer_range=0.2)
    m = CanaryForConditionalGeneration(config).eval()
    with torch.no_grad():
        for layer in m.model.encoder.layers:
            layer.conv.norm.running_mean.normal_(0.0, 0.2)
            layer.conv.norm.running_var.uniform_(0.5, 1.5)
    state = dict(m.state_dict())
    proj = None
    if encoder_width != 64:
        proj = torch.nn.Linear(encoder_width, 64)
        torch.nn.init.normal_(proj.weight, std=0.2)
        state["model.encoder_decoder_proj.weight"] = proj.weight.detach()
        state["model.encoder_decoder_proj.bias"] = proj.bias.detach()
    return state, config.to_dict(), m, proj


AUDIO = os.path.join(ROOT, "speech", "tests", "parakeet", "data", "quick_fox.wav")
STEPS = 30

# name, model, language, target language, task (1 translate), pnc, prefix; "v1_" cases use the first
# prompt format (the test switches the loaded model to it)
CASES = [
    ("v1_single_translate", "single", "en", "de", 1, 2, None),
    ("v1_single_asr_nopnc", "single", "de", None, 0, 1, None),
    ("single_asr", "single", "en", None, 0, 2, None),
    ("single_prefix", "single", "en", None, 0, 2, "the quick"),
    ("single_translate_nopnc", "single", "en", "de", 1, 1, None),
    ("joined_asr_prefix", "joined", "en", None, 0, 2, "hello world"),
    ("joined_translate_prefix", "joined", "en", "de", 1, 2, "hallo welt"),
]


def our_features(bench, gguf_path):
    """Our log-mel of AUDIO, [frames, mels], as our run dumps it."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, MURMEX_DUMP_DIR=tmp)
        subprocess.run([bench, gguf_path, AUDIO, "1", "2"], env=env, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(tmp, "enc.mel.in.json"), encoding="utf-8") as f:
            shape = json.load(f)["shape"]
        mel = np.fromfile(os.path.join(tmp, "enc.mel.in.f32"), dtype=np.float32).reshape(shape)
    return mel.T.copy()  # ggml [frames, mels] is row-major (mels, frames)


def prompt_of(case, procs, name):
    """The canary2 prompt: [word boundary,] context, transcript, emotion, source, target, pnc, noitn,
    notimestamp, nodiarize, then the prefix. The first format: transcript, source, task, target, pnc."""
    key, _, lang, target, task, pnc, prefix = case
    target = (target or lang) if task == 1 else lang
    if key.startswith("v1_"):
        find = procs["single"].piece_to_id
        task_token = "<|translate|>" if task == 1 or target != lang else "<|transcribe|>"
        return [find(t) for t in ("<|startoftranscript|>", f"<|{lang}|>", task_token, f"<|{target}|>",
                                  "<|nopnc|>" if pnc == 1 else "<|pnc|>")]
    if name == "single":
        sp, offset = procs["single"], 0
        ids = [sp.piece_to_id("\u2581")]
        find = sp.piece_to_id
        prefix_sp, prefix_offset = sp, 0
    else:
        sp, offset = procs["en"], 0
        ids = []
        find = sp.piece_to_id
        prefix_sp = procs[target]
        prefix_offset = 0 if target == "en" else procs["en"].get_piece_size()
    del offset
    ids += [find(t) for t in ("<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", f"<|{lang}|>",
                               f"<|{target}|>", "<|nopnc|>" if pnc == 1 else "<|pnc|>", "<|noitn|>",
                               "<|notimestamp|>", "<|nodiarize|>")]
    if prefix:
        ids += [i + prefix_offset for i in prefix_sp.encode(prefix)]
    return ids


def greedy(m, enc, prompt, eos):
    """Log-softmax rows of the prompt pass and every step, greedy tokens and the top-two margins."""
    ids = list(prompt)
    rows, tokens, margins = [], [], []
    with torch.no_grad():
        for _ in range(STEPS):
            out = m(encoder_outputs=enc, decoder_input_ids=torch.tensor([ids]))
            raw = out.logits[0, -1].double()
            top = torch.topk(raw, 2).values
            rows.append(torch.log_softmax(raw, dim=-1).float().numpy())
            margins.append(float(top[0] - top[1]))
            nxt = int(torch.argmax(raw))
            if nxt == eos:
                break
            tokens.append(nxt)
            ids.append(nxt)
    return np.stack(rows), tokens, margins


def write_reference(bench, models, procs):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from golden_gguf import GoldenWriter

    w = GoldenWriter(os.path.join(OUT, "reference.gguf"), "canary")
    encoded = {}
    for name, (m, proj, path) in models.items():
        mel = our_features(bench, path)
        with torch.no_grad():
            enc = m.model.encoder(torch.from_numpy(mel)[None])
            if proj is not None:
                enc.last_hidden_state = proj(enc.last_hidden_state)
        encoded[name] = enc
        w.tensor(f"{name}.mel", mel)
        w.tensor(f"{name}.enc", enc.last_hidden_state[0])
    for case in CASES:
        key, name = case[0], case[1]
        m = models[name][0]
        prompt = prompt_of(case, procs, name)
        rows, tokens, margins = greedy(m, encoded[name], prompt, eos=2)
        w.tensor(f"{key}.prompt", np.array(prompt, dtype=np.int32))
        w.tensor(f"{key}.logits", rows[:4])
        w.tensor(f"{key}.tokens", np.array(tokens or [-1], dtype=np.int32))
        w.i32(f"{key}.n_tokens", len(tokens))
        w.tensor(f"{key}.margins", np.array(margins, dtype=np.float32))
        print(key, "prompt", prompt, "tokens", tokens[:12], "min margin", min(margins))
    w.close()


def main():
    torch.set_num_threads(2)
    os.makedirs(os.path.join(OUT, "canary_sp"), exist_ok=True)
    protos = {"single": train(EN + DE, VOCAB, SPECIAL), "en": train(EN, 60, SPECIAL), "de": train(DE, 40)}
    procs = {}
    for name, proto in protos.items():
        with open(os.path.join(OUT, "canary_sp", f"{name}.model"), "wb") as f:
            f.write(proto)
        procs[name] = spm.SentencePieceProcessor(model_proto=proto)

    models = {}
    state, config, m, proj = model(64, 1)
    path = os.path.join(OUT, "canary_single.gguf")
    canary.convert(state, config, path, [(None, procs["single"])],
                   languages=["en", "de"], pairs=["en>de", "de>en"], variant="canary-small")
    models["single"] = (m, proj, path)
    state, config, m, proj = model(48, 2)
    path = os.path.join(OUT, "canary_joined.gguf")
    canary.convert(state, config, path, [("en", procs["en"]), ("de", procs["de"])],
                   pairs=["en>de"], variant="canary-joined")
    models["joined"] = (m, proj, path)
    if len(sys.argv) > 1:
        write_reference(os.path.join(sys.argv[1], "bench", "canary_bench"), models, procs)
    print("wrote", OUT)


if __name__ == "__main__":
    main()
