"""Round trip of the streaming Moonshine converter: a random transformers model in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_moonshine_streaming.py

Checks that each source tensor lands under its name with its values (the encoder norms as gamma + 1, log_k
as one value), the keys carry the config, the adapter projection follows the widths, and checkpoints the
model file cannot hold are refused. The library's side is speech/src/arch/moonshine_streaming/tests.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from transformers import MoonshineStreamingConfig, MoonshineStreamingForConditionalGeneration

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import moonshine_streaming  # noqa: E402

torch.set_num_threads(2)


def config(enc_d=32, dec_d=64, kv_heads=4, **extra):
    heads = 4
    return MoonshineStreamingConfig(
        encoder_config=dict(hidden_size=enc_d, intermediate_size=64, num_hidden_layers=2, num_attention_heads=heads,
                            num_key_value_heads=heads, sliding_windows=[[4, 2], [3, 0]]),
        vocab_size=64, hidden_size=dec_d, intermediate_size=64, num_hidden_layers=2, num_attention_heads=heads,
        num_key_value_heads=kv_heads, max_position_embeddings=256, decoder_start_token_id=1, **extra)


def model(cfg):
    torch.manual_seed(3)
    m = MoonshineStreamingForConditionalGeneration(cfg)
    with torch.no_grad():
        for p in m.parameters():
            p.copy_(torch.randn(p.shape))
    return m


def convert(m, path, weight_type="f32"):
    moonshine_streaming.convert(m.state_dict(), m.config.to_dict(), path, weight_type)
    r = gguf.GGUFReader(path)
    tensors = {t.name: np.array(t.data) for t in r.tensors}
    kv = {f.name: f.contents() for f in r.fields.values()}
    return tensors, kv


class RoundTrip(unittest.TestCase):
    def test_names_values_and_keys(self):
        m = model(config())
        state = m.state_dict()
        with tempfile.TemporaryDirectory() as d:
            tensors, kv = convert(m, os.path.join(d, "m.gguf"))
        np.testing.assert_array_equal(tensors["enc.blocks.1.norm_attn.weight"],
                                      state["model.encoder.layers.1.input_layernorm.gamma"].numpy() + 1)
        np.testing.assert_array_equal(tensors["enc.final_norm.weight"], state["model.encoder.final_norm.gamma"] + 1)
        np.testing.assert_array_equal(tensors["dec.blocks.0.norm_cross.weight"],
                                      state["model.decoder.layers.0.post_attention_layernorm.weight"])
        np.testing.assert_array_equal(tensors["dec.lm_head.weight"], state["proj_out.weight"])
        np.testing.assert_array_equal(tensors["adapter.proj.weight"], state["model.decoder.proj.weight"])
        np.testing.assert_array_equal(tensors["enc.embedder.conv1.weight"], state["model.encoder.embedder.conv1.weight"])
        self.assertEqual(tensors["enc.embedder.comp.log_k"].shape, (1,))
        p = "stt.moonshine_streaming."
        self.assertEqual(kv[p + "encoder.sliding_windows"], [4, 2, 3, 0])
        self.assertEqual(kv[p + "encoder.frame_len"], 80)
        self.assertEqual(kv[p + "decoder.head_dim"], 16)
        self.assertEqual(kv[p + "encoder.head_dim"], 8)
        self.assertTrue(kv[p + "adapter_has_proj"])
        self.assertAlmostEqual(kv[p + "partial_rotary_factor"], 0.8, places=6)

    def test_equal_widths_have_no_projection(self):
        with tempfile.TemporaryDirectory() as d:
            tensors, kv = convert(model(config(enc_d=32, dec_d=32)), os.path.join(d, "m.gguf"), "q8_0")
        self.assertNotIn("adapter.proj.weight", tensors)
        self.assertFalse(kv["stt.moonshine_streaming.adapter_has_proj"])

    def test_refusals(self):
        cases = {
            "tied": config(tie_word_embeddings=True),
            "grouped": config(kv_heads=2),
            "bias": config(attention_bias=True),
        }
        for name, cfg in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                m = model(config())
                with self.assertRaises(ValueError):
                    moonshine_streaming.convert(m.state_dict(), cfg.to_dict(), os.path.join(d, "m.gguf"))
        m = model(config())
        state = dict(m.state_dict(), **{"model.extra.weight": torch.zeros(2)})
        with tempfile.TemporaryDirectory() as d, self.assertRaises(ValueError):
            moonshine_streaming.convert(state, m.config.to_dict(), os.path.join(d, "m.gguf"))


if __name__ == "__main__":
    unittest.main()
