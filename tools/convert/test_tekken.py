"""Our tekken.json reader against transformers' conversion of the same file to a tokenizer.json.

    tools/reference/.venv/bin/python tools/convert/test_tekken.py

The pieces (special tokens, fillers, byte-level ranks) and the merges must be those transformers writes,
on a vocabulary whose ranks merge in more than one way and hold bytes outside ASCII; a truncating
default_vocab_size is honoured; malformed files are refused.
"""

import json
import os
import sys
import tempfile
import unittest

from transformers.integrations.mistral.tokenizer import MistralConverter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tekken  # noqa: E402

SPECIALS = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AUDIO]"]
# "the" merges as t+he and th+e; "é" is two bytes; b"\n\n" uses a stand-in character.
MERGED = [b"th", b"he", b"the", b" t", b" the", "é".encode(), b"\n\n", b"ab", b"abc", b"bc"]


def tokens():
    return [bytes([b]) for b in range(256)] + MERGED


def edit(path, change):
    with open(path, encoding="utf-8") as f:
        raw = json.load(f)
    change(raw)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(raw, f)


def converted(path):
    spec = json.loads(MistralConverter(path).converted().to_str())
    vocab = dict(spec["model"]["vocab"])
    for added in spec["added_tokens"]:
        vocab[added["content"]] = added["id"]
    pieces = [None] * (max(vocab.values()) + 1)
    for piece, i in vocab.items():
        pieces[i] = piece
    merges = [m if isinstance(m, str) else " ".join(m) for m in spec["model"]["merges"]]
    return pieces, merges


class TekkenReader(unittest.TestCase):
    def test_same_as_transformers(self):
        for n_special, cut in ((6, 0), (10, 0), (8, 3)):
            with self.subTest(n_special=n_special, cut=cut), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "tekken.json")
                tekken.write(path, tokens(), SPECIALS, n_special)
                edit(path, lambda raw: raw["config"].update(default_vocab_size=raw["config"]["default_vocab_size"] - cut))
                pieces, count, merges = tekken.read(path)
                self.assertEqual(count, n_special)
                self.assertEqual(len(pieces), n_special + len(tokens()) - cut)
                self.assertEqual((pieces, merges), converted(path))
                self.assertIn("<SPECIAL_7>" if n_special > 7 else "[AUDIO]", pieces)

    def test_refusals(self):
        cases = [
            ("no special tokens", lambda raw: raw.pop("special_tokens"), "lists no special tokens"),
            ("ranks with a gap", lambda raw: raw["special_tokens"][1].update(rank=9), "ranks"),
            ("more specials than counted", lambda raw: raw["config"].update(default_num_special_tokens=3),
             "more than"),
            ("repeated bytes", lambda raw: raw["vocab"][300].update(token_bytes=raw["vocab"][256]["token_bytes"]),
             "repeats"),
        ]
        for name, change, message in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "tekken.json")
                tekken.write(path, tokens() + [b"qq" + bytes([i]) for i in range(40)], SPECIALS, 8)
                edit(path, change)
                with self.assertRaisesRegex(ValueError, message):
                    tekken.read(path)


if __name__ == "__main__":
    unittest.main()
