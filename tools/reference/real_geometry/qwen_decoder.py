"""What the generators of families with a Qwen3 decoder share: a byte-level BPE vocabulary of the published
size and its text, the greedy decode on prompt embeddings, and the case folders (audio, model links).

The vocabulary is trained here on ASCII text (so every piece decodes to ASCII), filled with unused
'~'-pieces up to the 151936 rows of the Qwen2/Qwen3 tokenizers (or another family's size and split, as
Voxtral's tekken vocabulary), with the control pieces at the ids the caller gives (their published ones).
"""

import json
import math
import os

import numpy as np
import torch
from tokenizers import Regex, Tokenizer, decoders, models, pre_tokenizers, trainers

import common

N_VOCAB = 151936
# The pre-tokenizer split of Qwen2 vocabularies, as our tokenizer applies it.
QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+"
               r"|\s+(?!\S)|\s+")


def tokenizer(specials, corpus=(), size=N_VOCAB, split=QWEN2_SPLIT, first=0):
    """A `tokenizers.Tokenizer` with `size` ids: the trained pieces from id `first` on (pre-tokenized by
    `split`), `specials` ({piece: id}) as added special tokens."""
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(split), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    tok.decoder = decoders.ByteLevel()
    alphabet = [chr(c) for c in range(33, 127)] + ["\u0120", "\u010a"]  # printable ASCII, space, newline
    trainer = trainers.BpeTrainer(vocab_size=4000, initial_alphabet=alphabet, show_progress=False)
    text = common.SPEECH_TEXT.split(". ") + ["system", "user", "assistant", "language English"] + list(corpus)
    tok.train_from_iterator(text * 20, trainer)
    spec = json.loads(tok.to_str())
    vocab = {p: i + first for p, i in spec["model"]["vocab"].items()}
    spec["model"]["vocab"] = vocab
    taken = set(vocab.values()) | set(specials.values())
    if any(first <= i < first + len(vocab) for i in specials.values()) or first + len(vocab) > size:
        raise ValueError("the trained pieces reach the control ids")
    for i in range(size):
        if i not in taken:
            vocab[f"~{i:x}"] = i
    vocab.update(specials)  # an added token not in the vocabulary would be given the next free id
    spec["added_tokens"] = [dict(id=i, content=p, single_word=False, lstrip=False, rstrip=False, normalized=False,
                                 special=True) for p, i in sorted(specials.items(), key=lambda kv: kv[1])]
    return Tokenizer.from_str(json.dumps(spec))


def pieces(tok):
    """Pieces by id, merges and token types (3 for the control pieces) as the converters write them."""
    spec = json.loads(tok.to_str())
    by_id = {i: p for p, i in spec["model"]["vocab"].items()}
    specials = {a["content"]: a["id"] for a in spec["added_tokens"]}
    by_id.update({i: p for p, i in specials.items()})
    out = [by_id[i] for i in range(len(by_id))]
    merges = [m if isinstance(m, str) else " ".join(m) for m in spec["model"]["merges"]]
    return out, merges, [3 if p in specials else 1 for p in out]


def _byte_decoder():
    """The byte-level alphabet backwards: piece character -> byte."""
    kept = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    moved = [b for b in range(256) if b not in kept]
    table = {chr(b): b for b in kept}
    table.update({chr(256 + n): b for n, b in enumerate(moved)})
    return table


def piece_bytes(tok, eos):
    """Token id -> the bytes it adds to the raw text: control pieces as written, none for `eos` (the run
    drops the end token)."""
    table = _byte_decoder()
    specials = {a["id"] for a in json.loads(tok.to_str())["added_tokens"]}

    def of(t):
        if t == eos:
            return b""
        piece = tok.id_to_token(t)
        return piece.encode() if t in specials else bytes(table[c] for c in piece)
    return of


def randomise(model, seed, keep=()):
    """Matrices at std 1/sqrt(fan-in), so that every block keeps unit-scale activations as a trained one
    does; the token embedding at 0.1 (logits of rms 3: at the initialiser's 0.02 every top-two gap of the
    decode is below 1e-4); norm weights at 1 +/- 0.1; other vectors at 0.02. The tied head and the
    parameters named in `keep` stay as the class made them."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name == "lm_head.weight" or any(k in name for k in keep):
                continue
            if p.ndim >= 2:
                std = 0.1 if "embed_tokens" in name else 1.0 / math.sqrt(p[0].numel())
                p.copy_(torch.randn(p.shape, generator=g) * std)
            elif ("norm" in name or "ln_post" in name) and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=g))
            else:
                p.copy_(0.02 * torch.randn(p.shape, generator=g))
    model.tie_weights()


def splice(model, prompt, audio, audio_id):
    """The prompt's embeddings with the audio rows over its placeholders, in order."""
    ids = torch.tensor([prompt])
    embeds = model.get_input_embeddings()(ids)
    spots = (ids == audio_id).unsqueeze(-1).expand_as(embeds)
    return embeds.masked_scatter(spots, audio.to(embeds.dtype))


def greedy(model, embeds, eos, steps):
    """The prompt's last logits, then up to `steps` greedy tokens (to `eos`) with their top-two margins,
    through the model's own cache; `model` takes `inputs_embeds` and `logits_to_keep`."""
    embed = model.get_input_embeddings()
    with torch.no_grad():
        out = model(inputs_embeds=embeds, use_cache=True, logits_to_keep=1)
        first = out.logits[0, -1].double().numpy()
        logits, cache, tokens, margins = out.logits[0, -1], out.past_key_values, [], []
        for _ in range(steps):
            top = torch.topk(logits, 2).values
            margins.append(float(top[0] - top[1]))
            tokens.append(int(torch.argmax(logits)))
            if tokens[-1] == eos:
                break
            out = model(inputs_embeds=embed(torch.tensor([[tokens[-1]]])), past_key_values=cache, use_cache=True,
                        logits_to_keep=1)
            logits, cache = out.logits[0, -1], out.past_key_values
    return first, tokens, margins


def load_rounded(model, state, files, names, file_type):
    """The model on `file_type`'s weights as common.stored_weights rounds them (`names`: torch name -> file
    name)."""
    stored = common.stored_weights(state, {"F32": files["F32"], file_type: files[file_type]}, names)
    model.load_state_dict(stored[file_type], strict=False)
    model.tie_weights()


def write_goldens(model, state, files, names, inputs, goldens, run, quantities, text_of, load=load_rounded,
                  cast=lambda model, dtype: model.to(dtype)):
    """Per file type, the model on that file's weights (`load`), and per case `run(model, input, dtype)` on
    `inputs[case]` = (float64 input, float32 input) in both precisions (`cast` puts the model in each): its
    `quantities`, greedy tokens, margins and text (`text_of`) and, from F32, the prompt length go into
    `goldens[case]`, which are then closed."""
    for file_type in common.FILE_TYPES:
        load(model, state, files, names, file_type)
        for case, (wide_input, narrow_input) in inputs.items():
            cast(model, torch.float64)
            wide = run(model, wide_input, torch.float64)
            cast(model, torch.float32)
            narrow = run(model, narrow_input, torch.float32)
            common.activation_norms(f"{file_type} {case}", **{q: wide[q] for q in quantities})
            golden = goldens[case]
            for q in quantities:
                golden.quantity(file_type, q, wide[q], narrow[q])
            golden.tokens(file_type, wide["tokens"], wide["margins"], text_of)
            if file_type == "F32":
                golden.writer.i32("prompt_length", len(wide["prompt"]))
            print(file_type, case, "prompt", len(wide["prompt"]), "tokens", wide["tokens"], "least margin",
                  min(wide["margins"]), flush=True)
    for golden in goldens.values():
        golden.close()


def case_speech(folder, seconds):
    """The case's audio.wav: the 30 s clip, repeated to `seconds` for a longer input."""
    import soundfile
    clip = common.speech(folder / "audio.wav", 30)
    if seconds == 30:
        return clip
    samples = np.tile(clip, seconds // 30)
    soundfile.write(str(folder / "audio.wav"), np.round(samples * 32768.0).astype(np.int16), common.SAMPLE_RATE,
                    subtype="PCM_16")
    return samples


def link_models(files, folder):
    """Links to the family's model files in a case folder: one model serves every case."""
    for path in files.values():
        link = folder / path.name
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(os.path.relpath(path, folder))
