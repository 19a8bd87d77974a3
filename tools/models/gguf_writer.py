"""A small GGUF (version 3) writer: typed metadata, tensor infos, 32-byte aligned data.

Tensors are given as numpy arrays in row-major order; the GGUF shape is the reverse of the numpy shape
(the last numpy axis is the contiguous one, ggml's first dimension).
"""

import os
import struct

import numpy as np

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
ALIGNMENT = 32

# Metadata value types.
UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY = 4, 5, 6, 7, 8, 9

# Tensor element types.
GGML_F32, GGML_F16, GGML_Q8_0 = 0, 1, 8
TYPE_NAMES = {GGML_F32: "F32", GGML_F16: "F16", GGML_Q8_0: "Q8_0"}
TYPE_BY_NAME = {name: code for code, name in TYPE_NAMES.items()}
Q8_0_BLOCK = 32


class Value:
    """A metadata value with its GGUF type; `element` is set for arrays."""

    def __init__(self, kind, value, element=None):
        self.kind, self.value, self.element = kind, value, element


def u32(v):
    return Value(UINT32, int(v))


def i32(v):
    return Value(INT32, int(v))


def f32(v):
    return Value(FLOAT32, float(v))


def boolean(v):
    return Value(BOOL, bool(v))


def string(v):
    return Value(STRING, str(v))


def array(element, values):
    return Value(ARRAY, list(values), element)


def _pack_string(text):
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return struct.pack("<Q", len(data)) + data


_SCALAR_FORMATS = {UINT32: "<I", INT32: "<i", FLOAT32: "<f", BOOL: "<?"}


def _pack_scalar(kind, value):
    if kind == STRING:
        return _pack_string(value)
    return struct.pack(_SCALAR_FORMATS[kind], value)


def _pack_value(value):
    if value.kind != ARRAY:
        return struct.pack("<I", value.kind) + _pack_scalar(value.kind, value.value)
    head = struct.pack("<IIQ", ARRAY, value.element, len(value.value))
    if value.element == STRING:
        return head + b"".join(_pack_string(s) for s in value.value)
    fmt = _SCALAR_FORMATS[value.element]
    return head + struct.pack("<%d%s" % (len(value.value), fmt[1]), *value.value)


def _round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + np.float32(0.5))


def quantize_q8_0(values):
    """Q8_0 blocks as ggml's reference quantiser makes them: per 32 values an F16 scale
    d = max|x| / 127 and int8 codes round(x / d), rounding halves away from zero."""
    x = np.ascontiguousarray(values, dtype=np.float32).reshape(-1, Q8_0_BLOCK)
    amax = np.max(np.abs(x), axis=1, keepdims=True)
    d = amax / np.float32(127.0)
    inv = np.divide(np.float32(1.0), d, out=np.zeros_like(d), where=d != 0)
    q = _round_half_away(x * inv).astype(np.int8)
    blocks = np.empty(x.shape[0], dtype=[("d", "<f2"), ("q", "i1", (Q8_0_BLOCK,))])
    blocks["d"] = d[:, 0].astype(np.float16)
    blocks["q"] = q
    return blocks.tobytes()


def encode_tensor(values, ggml_type):
    if ggml_type == GGML_F32:
        return np.ascontiguousarray(values, dtype="<f4").tobytes()
    if ggml_type == GGML_F16:
        return np.ascontiguousarray(values, dtype="<f2").tobytes()
    if ggml_type == GGML_Q8_0:
        if values.shape[-1] % Q8_0_BLOCK:
            raise ValueError("Q8_0 needs rows that are a multiple of %d values" % Q8_0_BLOCK)
        return quantize_q8_0(values)
    raise ValueError("unsupported tensor type %r" % ggml_type)


def _padding(n):
    return (-n) % ALIGNMENT


def write_gguf(path, metadata, tensors):
    """Writes `metadata` (dict key -> Value, in order) and `tensors` (list of (name, numpy array,
    ggml type)) to `path`, through a temporary file so that a failed write leaves nothing behind."""
    payloads = [(name, tuple(reversed(arr.shape)), ggml_type, encode_tensor(arr, ggml_type))
                for name, arr, ggml_type in tensors]
    names = [p[0] for p in payloads]
    if len(set(names)) != len(names):
        raise ValueError("duplicate tensor names")
    header = [GGUF_MAGIC, struct.pack("<IQQ", GGUF_VERSION, len(payloads), len(metadata))]
    for key, value in metadata.items():
        header.append(_pack_string(key) + _pack_value(value))
    offset = 0
    for name, dims, ggml_type, data in payloads:
        header.append(_pack_string(name) + struct.pack("<I", len(dims)) +
                      struct.pack("<%dQ" % len(dims), *dims) + struct.pack("<IQ", ggml_type, offset))
        offset += len(data) + _padding(len(data))
    head = b"".join(header)
    tmp = path + ".tmp"
    try:
        with open(tmp, "wb") as out:
            out.write(head + b"\0" * _padding(len(head)))
            for _, _, _, data in payloads:
                out.write(data + b"\0" * _padding(len(data)))
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
