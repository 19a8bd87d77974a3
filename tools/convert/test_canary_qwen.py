"""Round trip of the Canary-Qwen converter: random transformers modules in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_canary_qwen.py

Checks each weight type: every source tensor lands under its name with its values (exactly in F32, within
the type's rounding otherwise), gate and up stay apart, the tied head is not written, the keys carry the
configs and the audio-locator id; an untied head, a tensor no rule knows, grouped heads that do not split
and a vocabulary without the chat pieces are refused.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from transformers import ParakeetEncoder, ParakeetEncoderConfig, Qwen3Config, Qwen3ForCausalLM

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canary_qwen  # noqa: E402
from test_parakeet import read, scalar  # noqa: E402

PIECES = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>", "user", "assistant"] + [
    f"p{i}" for i in range(6, 64)]


def modules(**llm):
    torch.manual_seed(3)
    encoder = ParakeetEncoder(ParakeetEncoderConfig(hidden_size=32, num_hidden_layers=1, num_attention_heads=2,
                                                    intermediate_size=64, conv_kernel_size=9,
                                                    subsampling_conv_channels=8, num_mel_bins=128,
                                                    scale_input=False)).eval()
    projection = torch.nn.Linear(32, 64)
    config = dict(hidden_size=64, intermediate_size=96, num_hidden_layers=2, num_attention_heads=4,
                  num_key_value_heads=2, head_dim=16, vocab_size=64, max_position_embeddings=512,
                  tie_word_embeddings=True)
    config.update(llm)
    lm = Qwen3ForCausalLM(Qwen3Config(**config)).eval()
    return encoder, projection, lm


def args(encoder, projection, lm):
    return (encoder.state_dict(), encoder.config.to_dict(), projection.state_dict(), dict(lm.state_dict()),
            lm.config.to_dict())


class CanaryQwenRoundTrip(unittest.TestCase):
    def test_every_type(self):
        encoder, projection, lm = modules()
        source = args(encoder, projection, lm)
        state = {f"encoder.{k}": v for k, v in source[0].items()}
        state.update({f"projection.{k}": v for k, v in source[2].items()})
        state.update({f"llm.{k}": v for k, v in source[3].items()})
        expected = canary_qwen.tensors_of(state)
        for weight_type, tolerance, matrix in (("f32", 0.0, gguf.GGMLQuantizationType.F32),
                                               ("f16", 2e-3, gguf.GGMLQuantizationType.F16),
                                               ("bf16", 1e-2, gguf.GGMLQuantizationType.BF16),
                                               ("q8_0", 2e-2, gguf.GGMLQuantizationType.Q8_0)):
            with self.subTest(type=weight_type), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "model.gguf")
                canary_qwen.convert(*source, path, PIECES, ["p6 p7"], weight_type)
                tensors, keys = read(path)
                self.assertEqual(set(tensors), set(expected))
                self.assertIn("dec.blocks.1.ffn.gate.weight", tensors)
                self.assertIn("dec.blocks.1.ffn.up.weight", tensors)
                for name, value in expected.items():
                    kind, stored = tensors[name]
                    self.assertEqual(stored.shape, value.shape, name)
                    scale = max(float(np.abs(value).max()), 1e-6)
                    self.assertLessEqual(float(np.abs(stored - value).max()) / scale, tolerance + 1e-7, name)
                self.assertEqual(tensors["dec.blocks.0.attn.q.weight"][0], matrix)
                self.assertEqual(tensors["dec.output_norm.weight"][0], gguf.GGMLQuantizationType.F32)
                conv = tensors["enc.blocks.0.conv.depthwise.weight"][0]
                self.assertEqual(conv, gguf.GGMLQuantizationType.F16 if weight_type in ("f16", "q8_0")
                                 else gguf.GGMLQuantizationType.F32)
                self.assertEqual(scalar(keys["stt.canary_qwen.perception.audio_locator_id"]), 3)
                self.assertEqual(scalar(keys["stt.canary_qwen.decoder.n_kv_heads"]), 2)
                self.assertEqual(scalar(keys["stt.canary_qwen.decoder.head_dim"]), 16)
                self.assertEqual(scalar(keys["stt.canary_qwen.perception.output_dim"]), 64)
                self.assertEqual(scalar(keys["tokenizer.ggml.eos_token_id"]), 2)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            encoder, projection, lm = modules()
            untied = args(encoder, projection, lm)
            untied[3]["lm_head.weight"] = untied[3]["lm_head.weight"].clone() + 1.0
            with self.assertRaisesRegex(ValueError, "output head differs"):
                canary_qwen.convert(*untied, path, PIECES, [])
            extra = args(encoder, projection, lm)
            extra[3]["model.extra.weight"] = torch.zeros(2)
            with self.assertRaisesRegex(ValueError, "does not know"):
                canary_qwen.convert(*extra, path, PIECES, [])
            with self.assertRaisesRegex(ValueError, "lacks '<\\|im_end\\|>'"):
                canary_qwen.convert(*args(encoder, projection, lm), path, ["x"] + PIECES[:2] + PIECES[3:] + ["p64"], [])
            bad = args(*modules())
            bad[4]["num_key_value_heads"] = 3
            with self.assertRaisesRegex(ValueError, "do not split"):
                canary_qwen.convert(*bad, path, PIECES, [])


if __name__ == "__main__":
    unittest.main()
