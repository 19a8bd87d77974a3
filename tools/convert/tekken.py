"""Mistral's `tekken.json` vocabulary as our token list: the special tokens first (ids 0 .. S - 1, by rank,
padded with `<SPECIAL_i>` up to the config's count), then the byte-level BPE ranks (base64 bytes, each
written with GPT-2's printable stand-in characters), and the merges derived from the ranks. These are the
pieces and merges transformers' conversion of the same file to tokenizer.json holds.
"""

import base64
import json

FILLER = "<SPECIAL_{id}>"


def byte_chars():
    """GPT-2's printable character for each byte."""
    printable = [*range(ord("!"), ord("~") + 1), *range(ord("¡"), ord("¬") + 1), *range(ord("®"), ord("ÿ") + 1)]
    chars, extra = {b: chr(b) for b in printable}, 0
    for b in range(256):
        if b not in chars:
            chars[b], extra = chr(256 + extra), extra + 1
    return chars


def read(path):
    """(pieces, number of special tokens, merges) of a tekken.json."""
    with open(path, encoding="utf-8") as f:
        raw = json.load(f)
    config = raw["config"]
    specials = raw.get("special_tokens")
    if specials is None:
        raise ValueError("tekken.json lists no special tokens (a file older than version 7)")
    if sorted(s["rank"] for s in specials) != list(range(len(specials))):
        raise ValueError("tekken.json: the special tokens' ranks are not 0, 1, 2, ...")
    names = [s["token_str"] for s in sorted(specials, key=lambda s: s["rank"])]
    n_special = config.get("default_num_special_tokens")
    n_special = len(names) if n_special is None else n_special
    if n_special < len(names):
        raise ValueError(f"tekken.json lists {len(names)} special tokens, more than its {n_special}")
    names += [FILLER.format(id=i) for i in range(len(names), n_special)]
    vocab = raw["vocab"]
    size = config.get("default_vocab_size")
    if size is not None:
        if size < n_special:
            raise ValueError(f"tekken.json: a vocabulary of {size} is smaller than its {n_special} special tokens")
        vocab = vocab[:size - n_special]
    tokens = [base64.b64decode(v["token_bytes"], validate=True) for v in vocab]
    rank = {}
    for i, token in enumerate(tokens):
        if token in rank:
            raise ValueError(f"tekken.json: rank {i} repeats the bytes of rank {rank[token]}")
        rank[token] = i
    chars = byte_chars()

    def text(token):
        return "".join(chars[b] for b in token)

    merges = []
    for token in tokens:
        halves = [(token[:k], token[k:]) for k in range(1, len(token)) if token[:k] in rank and token[k:] in rank]
        halves.sort(key=lambda lr: (rank[lr[0]], rank[lr[1]]))
        merges += [f"{text(a)} {text(b)}" for a, b in halves]
    return names + [text(t) for t in tokens], n_special, merges


def vocabulary(path, control=()):
    """Pieces, GGUF token types (3 for the special tokens and the `control` pieces, 1 for the rest) and
    merges of a tekken.json."""
    pieces, n_special, merges = read(path)
    special = set(pieces[:n_special]) | set(control)
    return pieces, [3 if p in special else 1 for p in pieces], merges


def write(path, tokens, specials, n_special, version="v13", pattern=r"[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+"):
    """A tekken.json of the byte strings `tokens` (the 256 single bytes first, as the format requires) and
    the special token names `specials`, padded to `n_special`; for fixtures and tests."""
    vocab = [{"rank": i, "token_bytes": base64.b64encode(t).decode("ascii"), "token_str": t.decode("utf-8", "replace")}
             for i, t in enumerate(tokens)]
    raw = {"config": {"pattern": pattern, "num_vocab_tokens": len(tokens), "default_vocab_size": n_special + len(tokens),
                      "default_num_special_tokens": n_special, "version": version},
           "vocab": vocab,
           "special_tokens": [{"rank": i, "token_str": s, "is_control": True} for i, s in enumerate(specials)]}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(raw, f)
