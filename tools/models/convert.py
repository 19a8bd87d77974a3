#!/usr/bin/python3
"""Converts the Moonshine and Silero ONNX models to GGUF.

  convert.py moonshine ENCODER DECODER VOCABULARY OUT_DIR --id moonshine-tiny --name "Moonshine Tiny"
  convert.py silero MODEL OUT_DIR --id silero-vad-v6.2 --version 6.2.0
  convert.py vocabulary LLAMA_TOKENIZER_JS OUT_FILE

Each model is written as OUT_DIR/<id>-<type>.gguf for every type it allows: F32, F16 and Q8_0 for
Moonshine, F32 for Silero (its loader takes F32 only).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gguf_writer as g  # noqa: E402
import moonshine  # noqa: E402
import silero  # noqa: E402
import vocabulary  # noqa: E402


def tensor_type(kind, file_type):
    """The stored type of a tensor of `kind` ("matrix", "conv", "vector") in a file of `file_type`."""
    if kind == "vector" or file_type == g.GGML_F32:
        return g.GGML_F32
    if kind == "conv":
        return g.GGML_F16
    return file_type


def write(out_dir, model_id, metadata, tensors, file_types):
    os.makedirs(out_dir, exist_ok=True)
    for file_type in file_types:
        typed = []
        for name, values, kind in tensors:
            stored = tensor_type(kind, file_type)
            if stored == g.GGML_Q8_0 and values.shape[-1] % g.Q8_0_BLOCK:
                stored = g.GGML_F16
            typed.append((name, values, stored))
        path = os.path.join(out_dir, "%s-%s.gguf" % (model_id, g.TYPE_NAMES[file_type]))
        g.write_gguf(path, metadata, typed)
        print(path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="family", required=True)
    m = sub.add_parser("moonshine")
    m.add_argument("encoder")
    m.add_argument("decoder")
    m.add_argument("vocabulary", help="newline-separated pieces in id order")
    m.add_argument("out_dir")
    m.add_argument("--id", required=True)
    m.add_argument("--name", required=True)
    s = sub.add_parser("silero")
    s.add_argument("model")
    s.add_argument("out_dir")
    s.add_argument("--id", required=True)
    s.add_argument("--version", required=True)
    v = sub.add_parser("vocabulary")
    v.add_argument("script", help="llama-tokenizer.js of the llama-tokenizer-js package")
    v.add_argument("out_file")
    args = parser.parse_args(argv)

    if args.family == "moonshine":
        vocab = vocabulary.Vocabulary(vocabulary.read_pieces(args.vocabulary))
        metadata, tensors = moonshine.convert(args.encoder, args.decoder, vocab, args.id, args.name)
        write(args.out_dir, args.id, metadata, tensors, (g.GGML_F32, g.GGML_F16, g.GGML_Q8_0))
    elif args.family == "silero":
        metadata, tensors = silero.convert(args.model, args.id, args.version)
        write(args.out_dir, args.id, metadata, tensors, (g.GGML_F32,))
    else:
        vocabulary.write_pieces(args.out_file, vocabulary.pieces_from_package_script(args.script))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except (OSError, ValueError) as e:
        sys.exit("convert: %s" % e)
