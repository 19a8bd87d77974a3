"""A maker's transformers checkpoint with random weights, written one tensor at a time.

The model is built on torch's "meta" device, which gives every name, shape and type without holding any
weights; each tensor is then drawn, written into the current shard and dropped, so a model of any size is
written in the memory of its largest shard. The layout is what `save_pretrained` writes: config.json,
model-0000N-of-0000M.safetensors with model.safetensors.index.json (or one model.safetensors), tied
tensors saved once under their first name.
"""

import json
from pathlib import Path

SHARD_BYTES = 1 << 30
ROW_BLOCK = 4096


def value(name, shape, dtype, generator):
    import torch

    leaf = name.rsplit(".", 1)[-1]
    if not dtype.is_floating_point:
        return torch.zeros(shape, dtype=dtype)
    if leaf in ("running_var",) or (len(shape) == 1 and leaf == "weight" and "norm" in name):
        return torch.ones(shape, dtype=dtype)
    if len(shape) <= 1:
        return (torch.randn(shape, generator=generator) * 0.02).to(dtype)
    scale = 1.0 / max(1.0, float(torch.Size(shape[1:]).numel())) ** 0.5
    # Drawn a block of rows at a time: a float32 copy of a whole vocabulary table is gigabytes.
    out = torch.empty(shape, dtype=dtype)
    for first in range(0, shape[0], ROW_BLOCK):
        rows = out[first:first + ROW_BLOCK]
        rows.copy_(torch.randn(rows.shape, generator=generator) * scale)
    return out


def unique_tensors(model, keep_tied=False):
    """(name, meta tensor) of the model's saved tensors, each storage once under its first name (with
    `keep_tied`, under each of its names, as a plain state dict holds it)."""
    seen, out = set(), []
    for name, tensor in model.state_dict(keep_vars=True).items():
        if id(tensor) in seen and not keep_tied:
            continue
        seen.add(id(tensor))
        out.append((name, tensor))
    return out


def write(make_model, folder, dtype=None, seed=0, keep_tied=False, config=True, adjust=None):
    """Builds `make_model()` on the meta device and writes its checkpoint into `folder` with random
    weights (in `dtype` where given, else each tensor's own), and its config.json unless `config` is
    false (a plain module has none). `adjust(name, tensor)`, where given, changes a drawn tensor in place
    before it is written. Returns the model (meta)."""
    import torch
    from safetensors.torch import save_file

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    with torch.device("meta"):
        model = make_model()
    tensors = unique_tensors(model, keep_tied)
    generator = torch.Generator().manual_seed(seed)

    def stored_type(t):
        return dtype if dtype is not None and t.dtype.is_floating_point else t.dtype

    shards, current, size = [], [], 0
    for name, t in tensors:
        nbytes = t.numel() * torch.empty((), dtype=stored_type(t)).element_size()
        if current and size + nbytes > SHARD_BYTES:
            shards.append(current)
            current, size = [], 0
        current.append(name)
        size += nbytes
    if current:
        shards.append(current)
    by_name = dict(tensors)
    # A tied tensor kept under several names holds the same values under each.
    counts = {}
    for _, t in tensors:
        counts[id(t)] = counts.get(id(t), 0) + 1
    tied = {}
    weight_map, total = {}, 0
    for i, names in enumerate(shards):
        file = ("model.safetensors" if len(shards) == 1
                else f"model-{i + 1:05d}-of-{len(shards):05d}.safetensors")
        shard = {}
        for name in names:
            t = by_name[name]
            if id(t) in tied:
                shard[name] = tied[id(t)].clone()
            else:
                shard[name] = value(name, tuple(t.shape), stored_type(t), generator)
                if adjust is not None:
                    adjust(name, shard[name])
                if counts[id(t)] > 1:
                    tied[id(t)] = shard[name]
            total += shard[name].numel() * shard[name].element_size()
            weight_map[name] = file
        save_file(shard, str(folder / file), metadata={"format": "pt"})
        del shard
    if len(shards) > 1:
        (folder / "model.safetensors.index.json").write_text(
            json.dumps({"metadata": {"total_size": total}, "weight_map": weight_map}, indent=1) + "\n")
    if config:
        model.config.save_pretrained(folder)
    return model
