#!/usr/bin/env python3
"""Writes small older-format Silero files into the folder given, as the Silero fuzzer's starting corpus:
a valid header for both versions followed by the records of the small tensors (the large matrices are
left out, so each file stays a few kilobytes)."""
import os
import struct
import sys

GEOMETRY = (512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1)
SMALL = (("_model.encoder.0.reparam_conv.bias", (128,)), ("_model.encoder.1.reparam_conv.bias", (64,)),
         ("_model.encoder.2.reparam_conv.bias", (64,)), ("_model.encoder.3.reparam_conv.bias", (128,)),
         ("_model.decoder.rnn.bias_ih", (512,)), ("_model.decoder.rnn.bias_hh", (512,)),
         ("_model.decoder.decoder.2.weight", (128,)), ("_model.decoder.decoder.2.bias", ()))


def header(version):
    return struct.pack("<II", 0x67676D6C, 10) + b"silero-16k" + struct.pack("<3I", *version) + \
        struct.pack("<19I", *GEOMETRY)


def record(name, dims, f16):
    count = 1
    for d in dims:
        count *= d
    body = struct.pack("<%de" % count, *([0.25] * count)) if f16 else struct.pack("<%df" % count, *([0.25] * count))
    return struct.pack("<III", len(dims), len(name), 1 if f16 else 0) + struct.pack("<%dI" % len(dims), *dims) + \
        name.encode() + body


def main(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "header_v6": header((6, 2, 0)),
        "small_v6_f16": header((6, 2, 0)) + b"".join(record(n, d, True) for n, d in SMALL),
        "small_v5_f32": header((5, 1, 2)) + b"".join(record(n, d, False) for n, d in SMALL[-3:]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
