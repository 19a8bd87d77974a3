"""The model of the multitalker benchmark: a cache-aware Parakeet file with random layer-0 speaker and
background kernels added and a Sortformer diarizer embedded under "sortformer.".

    python bench/parakeet_multitalker_model.py HOST.gguf SORTFORMER.pt OUT.gguf

HOST.gguf is the cache-aware model of the streaming benchmark (bench/parakeet_stream_model.py writes
stream_f32.gguf); SORTFORMER.pt the diarizer of the Sortformer benchmark (bench/sortformer_model.py: its
NeMo config and state dict), embedded through tools/convert/sortformer.py. Multi-speaker passes read
the pre-encode cache and the dropped frames as stored; a host without them gets what a stream of it
derives (9 and 2). The blank's output bias is raised by BLANK_LIFT so that the random decoder emits a
token on few frames, as a trained one does; left alone it emits the symbol limit on every frame, and
decoding then dwarfs everything this benchmark compares.
"""

import os
import sys

import gguf
import numpy as np

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tools", "convert"))

import sortformer as conv  # noqa: E402
from gguf_out import ModelWriter  # noqa: E402

SEED = 51
BLANK_LIFT = 6.0


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: parakeet_multitalker_model.py HOST.gguf SORTFORMER.pt OUT.gguf")
    host, diarizer, out = sys.argv[1:]
    import torch

    saved = torch.load(diarizer, weights_only=False)
    reader = gguf.GGUFReader(host)
    w = ModelWriter(out, reader.fields["general.architecture"].contents())
    for name, field in reader.fields.items():
        if name.startswith("GGUF.") or name == "general.architecture":
            continue
        vtype = field.types[0]
        if vtype == gguf.GGUFValueType.ARRAY:
            w.writer.add_key_value(name, field.contents(), vtype, sub_type=field.types[-1])
        else:
            w.writer.add_key_value(name, field.contents(), vtype)
    for t in reader.tensors:
        w.names.add(t.name)
        data = np.asarray(t.data)
        if t.name == "joint.out.bias":
            data = data.copy()
            data[-1] += BLANK_LIFT  # the blank is the last class
        # The reader's array has the stored shape: elements, or bytes per row of a quantised host.
        w.writer.add_tensor(t.name, data, raw_shape=list(data.shape), raw_dtype=t.tensor_type)
    d = int(reader.fields["stt.parakeet.encoder.d_model"].contents())
    for key, value in (("pre_encode_cache_size", 9), ("drop_extra_pre_encoded", 2)):
        if "stt.parakeet.encoder.streaming." + key not in reader.fields:
            w.i32("stt.parakeet.encoder.streaming." + key, value)
    w.i32_array("stt.parakeet.encoder.spk_kernel_layers", [0])
    w.string("stt.parakeet.encoder.spk_kernel_type", "ff")
    w.boolean("stt.parakeet.encoder.add_bg_spk_kernel", True)
    rng = np.random.default_rng(SEED)
    for kernel in ("enc.spk_kernel.0.", "enc.bg_spk_kernel.0."):
        for layer in ("0", "3"):
            w.tensor(kernel + layer + ".weight", rng.normal(0.0, 1.0 / np.sqrt(d), (d, d)).astype(np.float32))
            w.tensor(kernel + layer + ".bias", rng.normal(0.0, 0.02, d).astype(np.float32))
    conv.add_diarizer(w, saved["state"], saved["cfg"])
    w.close()
    print("wrote", out)


if __name__ == "__main__":
    main()
