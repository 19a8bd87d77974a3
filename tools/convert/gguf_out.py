"""The one GGUF writer every converter shares.

A converter hands it metadata keys and numpy arrays in the source's (PyTorch) layout; the writer stores
each array under our name in the type the caller asks for. ggml lists sizes innermost first, so a torch
Linear weight [out, in] arrives as ne = [in, out]; nothing is transposed.

Weight types: "f32" keeps everything F32. Under "f16" and "q8_0" each tensor is stored by its kind:
a "matrix" (a weight multiplied with activations) in that type, a "conv" weight in F16, and a "vector"
(biases, norms, anything the loaders read as F32) in F32. A matrix whose rows do not split into
blocks of 32 falls back to F16 under "q8_0".
"""

import numpy as np
import gguf

TYPES = ("f32", "f16", "q8_0")


class ModelWriter:
    def __init__(self, path, arch, weight_type="f32"):
        if weight_type not in TYPES:
            raise ValueError(f"weight type {weight_type!r} is not one of {', '.join(TYPES)}")
        self.path = path
        self.weight_type = weight_type
        self.writer = gguf.GGUFWriter(path, arch)
        self.names = set()

    # Metadata. Integer sizes are UINT32 unless a signed value is asked for.
    def u32(self, key, value):
        value = int(value)
        if not 0 <= value < 2**32:
            raise ValueError(f"{key} = {value} does not fit in uint32")
        self.writer.add_uint32(key, value)

    def i32(self, key, value):
        self.writer.add_int32(key, int(value))

    def f32(self, key, value):
        self.writer.add_float32(key, float(value))

    def string(self, key, value):
        self.writer.add_string(key, str(value))

    def boolean(self, key, value):
        self.writer.add_bool(key, bool(value))

    def i32_array(self, key, values):
        self.writer.add_array(key, [int(v) for v in values])

    def string_array(self, key, values):
        self.writer.add_array(key, [str(v) for v in values])

    def tokens(self, pieces, types=None, scores=None, model="unigram"):
        self.writer.add_string("tokenizer.ggml.model", model)
        self.writer.add_token_list(list(pieces))
        if types is not None:
            self.writer.add_token_types([int(t) for t in types])
        if scores is not None:
            self.writer.add_token_scores([float(s) for s in scores])

    # Tensors.
    def tensor(self, name, value, kind=None):
        """`kind` is "matrix", "conv" or "vector"; by default vectors are 1-D and the rest matrices."""
        if name in self.names:
            raise ValueError(f"tensor {name!r} written twice")
        self.names.add(name)
        if hasattr(value, "detach"):
            value = value.detach().cpu().float().numpy()
        value = np.ascontiguousarray(value, dtype=np.float32)
        kind = kind or ("vector" if value.ndim < 2 else "matrix")
        if kind not in ("matrix", "conv", "vector"):
            raise ValueError(f"tensor kind {kind!r}")
        if self.weight_type == "f32" or kind == "vector":
            kind = "f32"
        elif kind == "conv":
            kind = "f16"
        else:
            kind = self.weight_type
        if kind == "q8_0" and value.shape[-1] % 32 != 0:
            kind = "f16"
        if kind == "f32":
            self.writer.add_tensor(name, value)
        elif kind == "f16":
            self.writer.add_tensor(name, value.astype(np.float16))
        else:
            packed = gguf.quants.quantize(value, gguf.GGMLQuantizationType.Q8_0)
            self.writer.add_tensor(name, packed, raw_shape=packed.shape, raw_dtype=gguf.GGMLQuantizationType.Q8_0)

    def close(self):
        self.writer.write_header_to_file()
        self.writer.write_kv_data_to_file()
        self.writer.write_tensors_to_file()
        self.writer.close()
