"""A transformers checkpoint folder's state dict: model.safetensors, or the shards its index names.

Read through torch, so BF16 checkpoints (as the makers publish them) load too; the tensors come in the
files' own order, shard after shard in the order the index first names them.
"""

import json
import os


def load_state(model_dir):
    from safetensors.torch import load_file

    single = os.path.join(model_dir, "model.safetensors")
    if os.path.exists(single):
        return load_file(single)
    with open(os.path.join(model_dir, "model.safetensors.index.json"), encoding="utf-8") as f:
        shards = dict.fromkeys(json.load(f)["weight_map"].values())
    state = {}
    for shard in shards:
        if os.path.basename(shard) != shard:
            raise ValueError(f"shard {shard!r} is not a file beside the index")
        state.update(load_file(os.path.join(model_dir, shard)))
    return state
