"""Round trip of the Qwen3-ASR converter: a random transformers model in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_qwen3_asr.py

Checks each weight type: every source tensor lands under its name with its values (exactly in F32, within
the type's rounding in F16 and Q8_0), the tied head is not written, the keys carry the config and the
audio pieces, and an untied head, a tensor no rule knows and a vocabulary without the audio pieces are
refused.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from transformers import Qwen3ASRConfig, Qwen3ASRForConditionalGeneration

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qwen3_asr  # noqa: E402
from test_parakeet import read, scalar  # noqa: E402

PIECES = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
          "<asr_text>"] + [f"p{i}" for i in range(7, 64)]
AUDIO = dict(num_mel_bins=16, encoder_layers=2, encoder_attention_heads=4, encoder_ffn_dim=64, d_model=32,
             n_window=50, output_dim=64, n_window_infer=800, downsample_hidden_size=8)


def model(tied=True):
    torch.manual_seed(7)
    text = dict(model_type="qwen3", hidden_size=64, intermediate_size=96, num_hidden_layers=2, num_attention_heads=4,
                num_key_value_heads=2, head_dim=16, vocab_size=64, max_position_embeddings=512,
                tie_word_embeddings=tied)
    config = Qwen3ASRConfig(audio_config=AUDIO, text_config=text, audio_token_id=5, eos_token_id=2,
                            tie_word_embeddings=tied)
    return Qwen3ASRForConditionalGeneration(config).eval()


class Qwen3AsrRoundTrip(unittest.TestCase):
    def test_every_type(self):
        m = model()
        state, config = m.state_dict(), m.config.to_dict()
        for weight_type, tolerance in (("f32", 0.0), ("f16", 2e-3), ("q8_0", 2e-2)):
            with self.subTest(type=weight_type), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "model.gguf")
                qwen3_asr.convert(state, config, path, weight_type, pieces=PIECES, merges=["p 7"])
                tensors, keys = read(path)
                expected = qwen3_asr.tensors_of(state)
                self.assertEqual(set(tensors), set(expected) | {"frontend.mel_filterbank", "frontend.window"})
                self.assertNotIn("lm_head.weight", tensors)
                for name, value in expected.items():
                    kind, got = tensors[name]
                    self.assertEqual(got.shape, value.shape, name)
                    scale = float(np.abs(value).max()) or 1.0
                    self.assertLessEqual(float(np.abs(got - value).max()), tolerance * scale, name)
                    if value.ndim < 2 or weight_type == "f32":
                        self.assertEqual(kind, gguf.GGMLQuantizationType.F32, name)
                np.testing.assert_array_equal(tensors["enc.conv.1.weight"][1].shape, (8, 8, 3, 3))
                self.assertEqual(tensors["frontend.mel_filterbank"][1].shape, (16, 201))
                self.assertEqual(scalar(keys["stt.qwen3_asr.audio_token_id"]), 5)
                self.assertEqual(scalar(keys["stt.qwen3_asr.audio_start_token_id"]), 3)
                self.assertEqual(scalar(keys["stt.qwen3_asr.audio_end_token_id"]), 4)
                self.assertEqual(scalar(keys["tokenizer.ggml.eos_token_id"]), 2)
                self.assertEqual(scalar(keys["stt.qwen3_asr.decoder.n_kv_heads"]), 2)
                sections = [scalar(keys[f"stt.qwen3_asr.decoder.rope_mrope_section_{a}"]) for a in "thw"]
                self.assertEqual(sum(sections), 8)
                if weight_type == "q8_0":
                    self.assertEqual(tensors["dec.blocks.0.attn.q.weight"][0], gguf.GGMLQuantizationType.Q8_0)
                    self.assertEqual(tensors["enc.conv.0.weight"][0], gguf.GGMLQuantizationType.F16)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            untied = model(tied=False)
            with self.assertRaisesRegex(ValueError, "untied"):
                qwen3_asr.convert(untied.state_dict(), untied.config.to_dict(), path, pieces=PIECES)
            m = model()
            state = dict(m.state_dict())
            state["model.audio_tower.extra.weight"] = torch.zeros(4, 4)
            with self.assertRaisesRegex(ValueError, "model.audio_tower.extra.weight"):
                qwen3_asr.convert(state, m.config.to_dict(), path, pieces=PIECES)
            with self.assertRaisesRegex(ValueError, "audio pieces"):
                qwen3_asr.convert(m.state_dict(), m.config.to_dict(), path,
                                  pieces=["x"] * 6 + PIECES[6:])


if __name__ == "__main__":
    unittest.main()
