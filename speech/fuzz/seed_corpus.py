#!/usr/bin/env python3
"""Writes a few small valid GGUF files into the folder given, as the fuzzer's starting corpus."""
import os
import struct
import sys


def gguf_string(text):
    data = text.encode()
    return struct.pack("<Q", len(data)) + data


def kv_string(key, value):
    return gguf_string(key) + struct.pack("<I", 8) + gguf_string(value)


def kv_u32(key, value):
    return gguf_string(key) + struct.pack("<II", 4, value)


def kv_bool(key, value):
    return gguf_string(key) + struct.pack("<IB", 7, 1 if value else 0)


def kv_strings(key, values):
    out = gguf_string(key) + struct.pack("<IIQ", 9, 8, len(values))
    for v in values:
        out += gguf_string(v)
    return out


def kv_i32s(key, values):
    return gguf_string(key) + struct.pack("<IIQ", 9, 5, len(values)) + struct.pack("<%di" % len(values), *values)


def gguf(kvs, tensors):
    """tensors: list of (name, type, dims, payload bytes)."""
    out = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(kvs))
    for kv in kvs:
        out += kv
    offset = 0
    blobs = b""
    for name, ttype, dims, payload in tensors:
        out += gguf_string(name) + struct.pack("<I", len(dims)) + struct.pack("<%dQ" % len(dims), *dims)
        out += struct.pack("<IQ", ttype, offset)
        padded = payload + b"\0" * ((32 - len(payload) % 32) % 32)
        blobs += padded
        offset += len(padded)
    out += b"\0" * ((32 - len(out) % 32) % 32)
    return out + blobs


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    weight = struct.pack("<4f", 1, 2, 3, 4)
    seeds = {
        "full.gguf": gguf(
            [kv_string("general.architecture", "fuzz"), kv_string("stt.variant", "v"), kv_u32("stt.fuzz.width", 4),
             kv_bool("stt.capability.translate", True), kv_strings("general.languages", ["en", "de"]),
             kv_strings("stt.translation.pairs", ["en>de"]), kv_i32s("stt.fuzz.ids", [1, 2, 3])],
            [("fuzz.weight", 0, [4], weight), ("fuzz.table", 0, [2, 2], weight)]),
        "unknown.gguf": gguf([kv_string("general.architecture", "parakeet")], []),
        "legacy.bin": b"lmgg" + struct.pack("<I", 10) + b"silero-16k" + b"\0" * 16,
        "whisper.bin": b"lmgg" + b"\0" * 28,
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
