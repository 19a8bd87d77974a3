#!/usr/bin/env python3
"""Writes the Silero fuzzer's starting corpus into the folder given: small older-format files (a valid
header for both versions and the records of the small tensors; the large matrices are left out, so each
file stays a few kilobytes), and a complete GGUF detector of a tiny geometry that loads and runs."""
import os
import struct
import sys

from seed_corpus import gguf, kv_i32s, kv_string, kv_u32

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


def tiny_gguf():
    n_fft, frame, context, pad, hidden = 16, 32, 8, 8, 8
    channels, strides = [9, 8, 8, 8, 8], [1, 2, 2, 2]
    kvs = [kv_string("general.architecture", "silero_vad"), kv_u32("stt.frontend.sample_rate", 16000),
           kv_u32("stt.frontend.n_fft", n_fft), kv_u32("stt.frontend.hop_length", 8),
           kv_u32("stt.vad.frame_samples", frame), kv_u32("stt.silero_vad.context_samples", context),
           kv_u32("stt.silero_vad.reflect_pad", pad), kv_u32("stt.silero_vad.lstm_hidden", hidden),
           kv_i32s("stt.silero_vad.encoder_channels", channels), kv_i32s("stt.silero_vad.encoder_strides", strides)]
    shapes = [("frontend.stft_basis", [n_fft, 2 * channels[0]])]
    for i in range(4):
        shapes += [("enc.%d.conv.weight" % i, [3, channels[i], channels[i + 1]]),
                   ("enc.%d.conv.bias" % i, [channels[i + 1]])]
    shapes += [("lstm.weight_ih", [channels[4], 4 * hidden]), ("lstm.weight_hh", [hidden, 4 * hidden]),
               ("lstm.bias_ih", [4 * hidden]), ("lstm.bias_hh", [4 * hidden]), ("head.weight", [hidden]),
               ("head.bias", [1])]
    tensors = []
    for index, (name, dims) in enumerate(shapes):
        count = 1
        for d in dims:
            count *= d
        values = [((i * 7 + index) % 13 - 6) / 16.0 for i in range(count)]
        tensors.append((name, 0, dims, struct.pack("<%df" % count, *values)))
    return gguf(kvs, tensors)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "header_v6": header((6, 2, 0)),
        "small_v6_f16": header((6, 2, 0)) + b"".join(record(n, d, True) for n, d in SMALL),
        "small_v5_f32": header((5, 1, 2)) + b"".join(record(n, d, False) for n, d in SMALL[-3:]),
        "tiny.gguf": tiny_gguf(),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
