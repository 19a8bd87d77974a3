"""Small torch checkpoints for the converter's reader tests, with what torch itself reads back from them.

Writes, under src/model_convert/tests/data/:
  state_dict.pt        torch.save of {"state_dict": OrderedDict, "cfg": {...}}: a Parameter, F16 and BF16
                       tensors, a transposed and a sliced view (strides and offsets), two tensors sharing
                       one storage, an integer scalar
  state_dict.json      per tensor (dotted name): shape and values as torch reads them
  past_storage.pt      a tensor whose storage file was cut short (its view reaches past it)
"""

import collections
import json
import os
import zipfile

import torch

here = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(os.path.dirname(here)), "src", "model_convert", "tests", "data")


def main():
    os.makedirs(OUT, exist_ok=True)
    torch.manual_seed(7)
    base = torch.arange(24, dtype=torch.float32).reshape(4, 6) / 4
    sd = collections.OrderedDict()
    sd["layer.weight"] = torch.nn.Parameter(torch.randn(3, 5))
    sd["layer.half"] = torch.randn(7).half()
    sd["layer.bf16"] = torch.randn(2, 3).bfloat16()
    sd["view.transposed"] = base.t()
    sd["view.sliced"] = base[1:3, 2:5]
    sd["view.row"] = base[3]
    sd["count"] = torch.tensor(5)
    path = os.path.join(OUT, "state_dict.pt")
    torch.save({"state_dict": sd, "cfg": {"n": 1, "items": [1.5, "z", None, True]}}, path)

    back = torch.load(path, weights_only=True)["state_dict"]
    expected = {f"state_dict.{k}": {"shape": list(v.shape), "values": v.double().flatten().tolist()}
                for k, v in back.items()}
    with open(os.path.join(OUT, "state_dict.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, indent=1)

    cut = os.path.join(OUT, "past_storage.pt")
    torch.save({"w": torch.ones(4, 4)}, cut)
    with zipfile.ZipFile(cut) as z:
        members = [(i, z.read(i.filename)) for i in z.infolist()]
    with zipfile.ZipFile(cut, "w", zipfile.ZIP_STORED) as z:
        for info, data in members:
            z.writestr(info.filename, data[:20] if info.filename.endswith("/data/0") else data)
    print("wrote", OUT)


if __name__ == "__main__":
    main()
