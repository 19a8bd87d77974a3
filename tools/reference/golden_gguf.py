"""Writes golden files as GGUF: every array is stored as F32 (I32 for integer arrays) under its name.

numpy shapes are reversed in ggml order, so a torch Linear weight [out, in] arrives as ne = [in, out].
"""

import numpy as np
import gguf


class GoldenWriter:
    def __init__(self, path: str, kind: str):
        self.path = path
        self.writer = gguf.GGUFWriter(path, "golden")
        self.writer.add_string("golden.kind", kind)

    def i32(self, key: str, value: int):
        self.writer.add_int32(key, int(value))

    def tensor(self, name: str, value):
        if hasattr(value, "detach"):
            value = value.detach().cpu().numpy()
        value = np.ascontiguousarray(value)
        if value.dtype.kind in "iu":
            value = value.astype(np.int32)
        else:
            value = value.astype(np.float32)
        self.writer.add_tensor(name, value)

    def close(self):
        self.writer.write_header_to_file()
        self.writer.write_kv_data_to_file()
        self.writer.write_tensors_to_file()
        self.writer.close()
