"""Small NeMo archives for the converter's tests, saved by NeMo itself (`save_to`), with what NeMo and our
Python converter make of them.

Writes, under src/model_convert/tests/fixtures/sortformer/:
  source/model.nemo            a random SortformerEncLabelModel (tools/reference/sortformer_reference.py's
                               config at a tiny geometry), as NeMo 3.0.0 saves it
  config.json                  its model_config.yaml as OmegaConf reads it
  expected-<TYPE>.json         tools/convert/sortformer.py's output per weight type, as a manifest (the
                               file's SHA-256, its keys in order, each tensor's type, sizes and digest)
and under src/model_convert/tests/data/:
  yaml_subset.yaml / .json     a configuration with the awkward cases (quoted, wrapped and unicode texts,
                               texts that look like numbers, nulls, empty and nested collections) as
                               OmegaConf writes it, and as PyYAML reads it back

The archive is plain tar, as save_to writes it.
"""

import hashlib
import json
import os
import sys
import tarfile
import tempfile

import torch

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(root, "tools", "convert"))

import sortformer  # noqa: E402
import sortformer_reference  # noqa: E402

OUT = os.path.join(root, "src", "model_convert", "tests", "data")
FIXTURES = os.path.join(root, "src", "model_convert", "tests", "fixtures")
HOST = os.path.join(root, "speech", "tests", "golden", "parakeet_ctc.gguf")


def manifest(path):
    """The whole file's digest, the keys in order and each tensor on its own."""
    import gguf

    with open(path, "rb") as f:
        data = f.read()
    reader = gguf.GGUFReader(path)
    keys = [field.name for field in reader.fields.values() if not field.name.startswith("GGUF.")]
    tensors = [{"name": t.name, "type": t.tensor_type.name, "ne": [int(n) for n in t.shape],
                "sha256": hashlib.sha256(bytes(t.data)).hexdigest()} for t in reader.tensors]
    return {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data), "keys": keys, "tensors": tensors}


def write_manifest(gguf_path, out_path):
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(json.dumps(manifest(gguf_path), indent=1) + "\n")


AWKWARD = {
    "name": "FastConformer-Transducer-BPE",
    "texts": {"colon": "a: b", "hash": "x # y", "quote": "it's \"so\"", "digits": "123", "float_like": "1e5",
              "bool_like": "yes", "empty": "", "unicode": "Grüße ▁ 東京", "newline": "two\nlines",
              "long": " ".join(["a fairly long description that PyYAML folds over several lines"] * 3)},
    "numbers": {"int": 7, "negative": -3, "float": 0.01, "small": 1.0e-5, "big": 1.5e+20},
    "flags": [True, False, None],
    "empty_list": [], "empty_dict": {},
    "nested": [{"name": "a", "values": [1, 2]}, {"name": "b", "inner": {"k": [[1, 2], [3]]}}, [4, [5, 6]]],
    "manifest_filepath": None,
}


def write_yaml_case():
    from omegaconf import OmegaConf
    import yaml

    text = OmegaConf.to_yaml(OmegaConf.create(AWKWARD))
    with open(os.path.join(OUT, "yaml_subset.yaml"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(OUT, "yaml_subset.json"), "w", encoding="utf-8") as f:
        json.dump(yaml.safe_load(text), f, indent=1, ensure_ascii=False, allow_nan=True)


def sortformer_fixtures():
    base = os.path.join(FIXTURES, "sortformer")
    os.makedirs(os.path.join(base, "source"), exist_ok=True)
    cfg = sortformer_reference.config(n_mels=16, d=16, n_layers=1, n_heads=2, channels=8, tf_d=8, tf_layers=1,
                                      tf_heads=2, tf_inner=16)
    model = sortformer_reference.build_model(cfg)
    path = os.path.join(base, "source", "model.nemo")
    model.save_to(path)

    from omegaconf import OmegaConf
    with tarfile.open(path) as tar:
        member = next(m for m in tar.getmembers() if m.name.endswith("model_config.yaml"))
        text = tar.extractfile(member).read().decode("utf-8")
    with open(os.path.join(base, "config.json"), "w", encoding="utf-8") as f:
        json.dump(OmegaConf.to_container(OmegaConf.create(text)), f, indent=1)

    state, conf = sortformer._load_nemo(path)
    with tempfile.TemporaryDirectory() as tmp:
        for kind in sortformer.TYPES:
            out = os.path.join(tmp, f"{kind}.gguf")
            sortformer.convert(state, conf, out, kind)
            write_manifest(out, os.path.join(base, f"expected-{kind.upper()}.json"))


def main():
    os.makedirs(OUT, exist_ok=True)
    write_yaml_case()
    sortformer_fixtures()
    print("wrote", OUT, FIXTURES)


if __name__ == "__main__":
    main()
