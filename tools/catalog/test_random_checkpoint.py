"""random_checkpoint.py against transformers' own loading of what it writes.

    tools/reference/.venv/bin/python -m unittest -v tools/catalog/test_random_checkpoint.py
"""

import json
import sys
import tempfile
import unittest
from pathlib import Path

import torch
from safetensors.torch import load_file

sys.path.insert(0, str(Path(__file__).resolve().parent))

import random_checkpoint  # noqa: E402


def tied_llama():
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(vocab_size=64, hidden_size=32, intermediate_size=64, num_hidden_layers=2,
                         num_attention_heads=2, num_key_value_heads=1, tie_word_embeddings=True)
    return lambda: LlamaForCausalLM(config)


def read_all(folder):
    out = {}
    for file in sorted(Path(folder).glob("*.safetensors")):
        out.update(load_file(str(file)))
    return out


class RandomCheckpointTest(unittest.TestCase):
    def test_sharded_checkpoint_loads_as_the_maker_saved_it(self):
        from transformers import LlamaForCausalLM

        saved_shard = random_checkpoint.SHARD_BYTES
        random_checkpoint.SHARD_BYTES = 8 << 10  # several shards from a tiny model
        try:
            with tempfile.TemporaryDirectory() as tmp:
                random_checkpoint.write(tied_llama(), tmp, torch.bfloat16)
                index = json.loads((Path(tmp) / "model.safetensors.index.json").read_text())
                shards = sorted(p.name for p in Path(tmp).glob("*.safetensors"))
                self.assertGreater(len(shards), 1)
                self.assertEqual(sorted(set(index["weight_map"].values())), shards)
                written = read_all(tmp)
                self.assertEqual(set(written), set(index["weight_map"]))
                self.assertNotIn("lm_head.weight", written)  # tied: saved once, as save_pretrained does
                self.assertTrue(all(t.dtype == torch.bfloat16 for t in written.values()))
                self.assertEqual(index["metadata"]["total_size"],
                                 sum(t.numel() * t.element_size() for t in written.values()))
                model, info = LlamaForCausalLM.from_pretrained(tmp, output_loading_info=True)
                self.assertEqual((info["missing_keys"], info["unexpected_keys"]), (set(), set()))
                self.assertTrue(torch.equal(model.model.embed_tokens.weight, written["model.embed_tokens.weight"]))
                norm = written["model.layers.0.input_layernorm.weight"]
                self.assertTrue(torch.equal(norm, torch.ones_like(norm)))
        finally:
            random_checkpoint.SHARD_BYTES = saved_shard

    def test_kept_tied_copies_hold_the_same_adjusted_values(self):
        def lift(name, tensor):
            if name == "model.embed_tokens.weight":
                tensor[0] += 5.0

        with tempfile.TemporaryDirectory() as tmp:
            random_checkpoint.write(tied_llama(), tmp, keep_tied=True, config=False, adjust=lift)
            written = read_all(tmp)
            self.assertFalse((Path(tmp) / "config.json").exists())
            self.assertTrue(torch.equal(written["lm_head.weight"], written["model.embed_tokens.weight"]))
            self.assertGreater(float(written["lm_head.weight"][0].mean()), 4.0)


if __name__ == "__main__":
    unittest.main()
