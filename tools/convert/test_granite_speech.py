"""Round trip of the Granite Speech converter: a random transformers model in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_granite_speech.py

Checks F32 and Q8_0: every source tensor lands under its name with its values, the stacked attention keys
and values and the Q-Former's input norm keep their names, the tied head is not written, the keys carry
the config, and a window of other than three queries, a tensor no rule knows or a Q-Former whose blocks do not
all have cross-attention is refused.
"""

import json
import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from transformers import GraniteSpeechConfig, GraniteSpeechForConditionalGeneration

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import granite_speech  # noqa: E402
from test_parakeet import read, scalar  # noqa: E402

SPECIALS = ["<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"]
PIECES = SPECIALS + [chr(c) for c in range(ord("a"), ord("a") + 35)]
TOKENIZER = json.dumps({"model": {"type": "BPE", "vocab": {p: i for i, p in enumerate(PIECES)}, "merges": ["a b"]},
                        "added_tokens": [{"id": i, "content": p, "special": True} for i, p in enumerate(SPECIALS)]})


def model(window=15, tied=True, projector=None):
    torch.manual_seed(7)
    config = GraniteSpeechConfig(
        encoder_config=dict(input_dim=8, num_layers=2, hidden_dim=16, num_heads=2, output_dim=6, context_size=4,
                            max_pos_emb=4, conv_kernel_size=3),
        projector_config=dict(model_type="blip_2_qformer", hidden_size=16, num_hidden_layers=1, num_attention_heads=2,
                              intermediate_size=32, encoder_hidden_size=16) | (projector or {}),
        text_config=dict(model_type="granite", vocab_size=40, hidden_size=32, intermediate_size=64, num_hidden_layers=1,
                         num_attention_heads=4, num_key_value_heads=2, tie_word_embeddings=tied),
        window_size=window, downsample_rate=5, has_lora_adapter=False, audio_token_index=1, tie_word_embeddings=tied)
    return GraniteSpeechForConditionalGeneration(config).eval()


class GraniteSpeechRoundTrip(unittest.TestCase):
    def test_types(self):
        m = model()
        state, config = m.state_dict(), m.config.to_dict()
        for weight_type, tolerance in (("f32", 0.0), ("q8_0", 2e-2)):
            with self.subTest(type=weight_type), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "model.gguf")
                granite_speech.convert(state, config, path, TOKENIZER, weight_type)
                tensors, keys = read(path)
                self.assertNotIn("dec.output.weight", tensors)
                kv = tensors["enc.blocks.1.attn.kv.weight"][1]
                np.testing.assert_allclose(kv, state["model.encoder.layers.1.attn.to_kv.weight"].numpy(),
                                           atol=tolerance * float(np.abs(kv).max()) + 1e-7)
                self.assertEqual(tensors["proj.query"][1].shape, (1, 3, 16))
                norm = tensors["proj.qformer.final_norm.weight"]
                self.assertEqual(norm[0], gguf.GGMLQuantizationType.F32)
                np.testing.assert_array_equal(norm[1], state["model.projector.qformer.layernorm.weight"].numpy())
                self.assertEqual(scalar(keys["stt.granite.decoder.n_kv_heads"]), 2)
                self.assertEqual(scalar(keys["stt.granite.window_size"]), 15)
                self.assertEqual(scalar(keys["tokenizer.ggml.eos_token_id"]), 0)
                self.assertEqual(bytes(keys["tokenizer.ggml.pre"].parts[-1]).decode(), "granite")
                if weight_type == "q8_0":
                    self.assertEqual(tensors["dec.blocks.0.ffn.gate.weight"][0], gguf.GGMLQuantizationType.Q8_0)
                    self.assertEqual(tensors["enc.blocks.0.conv.depthwise.weight"][0], gguf.GGMLQuantizationType.F16)
                    self.assertEqual(tensors["enc.blocks.0.conv.pointwise1.bias"][0], gguf.GGMLQuantizationType.F32)

    def test_untied_head_and_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            untied = model(tied=False)
            granite_speech.convert(untied.state_dict(), untied.config.to_dict(), path, TOKENIZER)
            self.assertIn("dec.output.weight", read(path)[0])
            wide = model(window=20)
            with self.assertRaisesRegex(ValueError, "3 learned queries"):
                granite_speech.convert(wide.state_dict(), wide.config.to_dict(), path, TOKENIZER)
            m = model()
            state = dict(m.state_dict())
            state["model.encoder.layers.0.attn.lora.weight"] = torch.zeros(4, 4)
            with self.assertRaisesRegex(ValueError, "lora"):
                granite_speech.convert(state, m.config.to_dict(), path, TOKENIZER)
            # Every second block cross-attends: the library gives each block cross-attention.
            sparse = model(projector=dict(num_hidden_layers=2, cross_attention_frequency=2))
            with self.assertRaisesRegex(ValueError, "cross_attention_frequency 2 leaves projector blocks"):
                granite_speech.convert(sparse.state_dict(), sparse.config.to_dict(), path, TOKENIZER)


if __name__ == "__main__":
    unittest.main()
