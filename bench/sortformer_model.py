"""Writes the Sortformer of the benchmark: the published 4-speaker streaming geometry with random weights.

    python bench/sortformer_model.py OUT_DIR [--small]

FastConformer 18 x 512 on 128 mels (8 heads, kernel 9, 256 subsampling channels, feed-forward 2048),
transformer 18 x 192 (8 heads, inner 768), 4 speakers; stream values of the file: high_latency. Writes
OUT_DIR/sortformer.gguf (F32), sortformer_f16.gguf and sortformer_q8_0.gguf (converted with
tools/convert/sortformer.py) and OUT_DIR/sortformer.pt (the NeMo config and state dict, for
bench/sortformer_vs_nemo.py). --small writes 2 blocks each, to check
the scripts quickly.
"""

import os
import sys

import torch
from omegaconf import OmegaConf

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tools", "reference"))
sys.path.insert(0, os.path.join(root, "tools", "convert"))

import sortformer as conv  # noqa: E402
from sortformer_reference import build_model, config  # noqa: E402


def geometry(small):
    layers = 2 if small else 18
    return dict(n_mels=128, d=512, n_layers=layers, n_heads=8, channels=256, tf_d=192, tf_layers=layers,
                tf_heads=8, tf_inner=768, stream=(124, 1, 124, 124, 188))


def main():
    out = sys.argv[1]
    small = "--small" in sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    cfg = config(**geometry(small))
    model = build_model(cfg)
    state = model.state_dict()
    plain = OmegaConf.to_container(model.cfg, resolve=True)
    for kind, name in (("f32", "sortformer.gguf"), ("f16", "sortformer_f16.gguf"), ("q8_0", "sortformer_q8_0.gguf")):
        conv.convert(state, plain, os.path.join(out, name), kind, variant="sortformer-4spk-random")
    torch.save({"cfg": OmegaConf.to_container(cfg, resolve=True), "state": state}, os.path.join(out, "sortformer.pt"))


if __name__ == "__main__":
    main()
