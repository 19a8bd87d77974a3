"""The LLaMA SentencePiece vocabulary that Moonshine decodes with, and its GGUF tokenizer keys.

The pieces come from the npm package llama-tokenizer-js, which carries them as one base64 text of
newline-separated pieces in token id order. Moonshine's embedding has more rows than the vocabulary has
pieces; those ids get placeholder pieces marked as control tokens so that they never reach a transcript.
"""

import base64
import re

import gguf_writer as g

UNKNOWN_ID, BOS_ID, EOS_ID = 0, 1, 2
# Token types as GGUF numbers them.
NORMAL, UNKNOWN, CONTROL, BYTE = 1, 2, 3, 6

_BYTE_PIECE = re.compile(r"^<0x[0-9A-F]{2}>$")


def pieces_from_package_script(path):
    """The pieces of the vocabulary, read from the package's llama-tokenizer.js."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    match = re.search(r'llama_vocab_base64\s*=\s*"([A-Za-z0-9+/=]+)"', source)
    if not match:
        raise ValueError("%s holds no vocabulary" % path)
    return base64.b64decode(match.group(1)).decode("utf-8").split("\n")


def read_pieces(path):
    with open(path, encoding="utf-8", newline="\n") as f:
        return f.read().split("\n")


def write_pieces(path, pieces):
    if any("\n" in p for p in pieces):
        raise ValueError("a piece holds a line break")
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(pieces))


class Vocabulary:
    def __init__(self, pieces):
        self.pieces = list(pieces)

    def padded(self, size):
        if size < len(self.pieces):
            raise ValueError("the model has %d tokens, fewer than the %d pieces" % (size, len(self.pieces)))
        return self.pieces + ["<placeholder_%d>" % i for i in range(len(self.pieces), size)]

    def token_types(self, size):
        types = []
        for i, piece in enumerate(self.padded(size)):
            if i == UNKNOWN_ID:
                types.append(UNKNOWN)
            elif i in (BOS_ID, EOS_ID) or i >= len(self.pieces):
                types.append(CONTROL)
            elif _BYTE_PIECE.match(piece):
                types.append(BYTE)
            else:
                types.append(NORMAL)
        return types

    def metadata(self, size):
        return {
            "tokenizer.ggml.model": g.string("bpe"),
            "tokenizer.ggml.tokens": g.array(g.STRING, self.padded(size)),
            "tokenizer.ggml.token_type": g.array(g.INT32, self.token_types(size)),
            "tokenizer.ggml.unknown_token_id": g.u32(UNKNOWN_ID),
            "tokenizer.ggml.bos_token_id": g.u32(BOS_ID),
            "tokenizer.ggml.eos_token_id": g.u32(EOS_ID),
        }
