"""Reads a GGUF file's metadata and its F32 / F16 tensors into numpy (numpy shape = reversed ggml shape)."""

import struct

import numpy as np

_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
_DTYPES = {0: np.float32, 1: np.float16}


class GgufReader:
    def __init__(self, path):
        with open(path, "rb") as f:
            self._data = f.read()
        self._pos = 0
        if self._take(4) != b"GGUF":
            raise ValueError("%s is not a GGUF file" % path)
        version, n_tensors, n_kv = struct.unpack("<IQQ", self._take(20))
        if version != 3:
            raise ValueError("unsupported GGUF version %d" % version)
        self.metadata = {}
        for _ in range(n_kv):
            key = self._string()
            self.metadata[key] = self._value(self._scalar("<I"))
        infos = []
        for _ in range(n_tensors):
            name = self._string()
            n_dims = self._scalar("<I")
            dims = struct.unpack("<%dQ" % n_dims, self._take(8 * n_dims))
            ggml_type, offset = struct.unpack("<IQ", self._take(12))
            infos.append((name, dims, ggml_type, offset))
        alignment = self.metadata.get("general.alignment", 32)
        start = self._pos + (-self._pos) % alignment
        self.types = {name: t for name, _, t, _ in infos}
        self._infos = {name: (dims, t, start + off) for name, dims, t, off in infos}
        self._tensors = {}

    def tensor(self, name):
        if name not in self._tensors:
            dims, ggml_type, offset = self._infos[name]
            values = np.frombuffer(self._data, _DTYPES[ggml_type], int(np.prod(dims)), offset)
            self._tensors[name] = values.astype(np.float32).reshape(tuple(reversed(dims)))
        return self._tensors[name]

    def _take(self, n):
        chunk = self._data[self._pos:self._pos + n]
        self._pos += n
        return chunk

    def _scalar(self, fmt):
        return struct.unpack(fmt, self._take(struct.calcsize(fmt)))[0]

    def _string(self):
        return self._take(self._scalar("<Q")).decode("utf-8")

    def _value(self, kind):
        if kind == 8:
            return self._string()
        if kind == 9:
            element, count = struct.unpack("<IQ", self._take(12))
            return [self._value(element) for _ in range(count)]
        return self._scalar(_SCALARS[kind])
