"""Round trip of the Voxtral realtime converter: a random transformers model in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_voxtral_realtime.py

Checks each weight type: every source tensor lands under its name with its values (exactly in F32, within
the type's rounding in F16 and Q8_0), the tied head is not written, the time frequencies are the class's
buffer, the keys carry the geometry, and an unknown tensor, a vocabulary of the wrong size and an untied
head are refused.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from tokenizers import Tokenizer, models, pre_tokenizers
from transformers import VoxtralRealtimeConfig, VoxtralRealtimeForConditionalGeneration

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import voxtral_realtime  # noqa: E402
from test_parakeet import read, scalar  # noqa: E402

SPECIALS = ["<unk>", "<s>", "</s>"] + [f"[CONTROL_{i}]" for i in range(3, 40)]


def tokenizer(n):
    pieces = SPECIALS + sorted(pre_tokenizers.ByteLevel.alphabet())
    pieces += [f"w{i}" for i in range(n - len(pieces))]
    tok = Tokenizer(models.BPE(vocab={p: i for i, p in enumerate(pieces)}, merges=[]))
    tok.add_special_tokens(SPECIALS)
    return tok


def model(vocab=320, tied=True):
    torch.manual_seed(7)
    config = VoxtralRealtimeConfig(
        audio_config=dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4,
                          head_dim=16, num_mel_bins=16, sliding_window=8),
        text_config=dict(vocab_size=vocab, hidden_size=64, intermediate_size=96, num_hidden_layers=2,
                         num_attention_heads=4, num_key_value_heads=2, head_dim=16),
        tie_word_embeddings=tied)
    return VoxtralRealtimeForConditionalGeneration(config).eval()


class VoxtralRealtimeRoundTrip(unittest.TestCase):
    def test_every_type(self):
        m = model()
        state, config = m.state_dict(), m.config.to_dict()
        for weight_type, tolerance in (("f32", 0.0), ("f16", 2e-3), ("q8_0", 2e-2)):
            with self.subTest(type=weight_type), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "model.gguf")
                voxtral_realtime.convert(state, config, path, weight_type, tokenizer=tokenizer(320),
                                         filterbank=np.ones((201, 16)))
                tensors, keys = read(path)
                expected = voxtral_realtime.tensors_of(state, config)
                self.assertEqual(set(tensors), set(expected) | {"frontend.mel_filterbank", "frontend.window"})
                for name, value in expected.items():
                    kind, got = tensors[name]
                    self.assertEqual(got.shape, value.shape, name)
                    scale = float(np.abs(value).max()) or 1.0
                    self.assertLessEqual(float(np.abs(got - value).max()), tolerance * scale, name)
                    if value.ndim < 2 or weight_type == "f32":
                        self.assertEqual(kind, gguf.GGMLQuantizationType.F32, name)
                np.testing.assert_array_max_ulp(tensors["dec.time_embed.inv_freq"][1],
                                                m.model.time_embedding.inv_freq.numpy(), maxulp=1)
                np.testing.assert_allclose(tensors["dec.blocks.1.ada.linear_1.weight"][1],
                                           m.model.language_model.layers[1].ada_rms_norm.linear1.weight.detach().numpy(),
                                           atol=tolerance * 1.0 + 1e-7, rtol=0)
                p = "stt.voxtral_realtime."
                self.assertEqual(scalar(keys[p + "projector.input_dim"]), 128)
                self.assertEqual(scalar(keys[p + "encoder.sliding_window"]), 8)
                self.assertEqual(scalar(keys[p + "decoder.sliding_window"]), 8192)
                self.assertEqual(scalar(keys[p + "time.ada_hidden"]), 32)
                self.assertEqual(scalar(keys[p + "time.default_num_delay_tokens"]), 6)
                self.assertEqual(scalar(keys[p + "streaming_pad_token_id"]), 32)
                self.assertEqual(bytes(keys["stt.frontend.normalize"].parts[-1]).decode(), "global")

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            m = model()
            state = dict(m.state_dict())
            state["model.audio_tower.layers.0.adapter.weight"] = torch.zeros(4, 4)
            with self.assertRaisesRegex(ValueError, "adapter"):
                voxtral_realtime.convert(state, m.config.to_dict(), path, tokenizer=tokenizer(320))
            with self.assertRaisesRegex(ValueError, "pieces"):
                voxtral_realtime.convert(m.state_dict(), m.config.to_dict(), path, tokenizer=tokenizer(319))
            untied = model(tied=False)
            with self.assertRaisesRegex(ValueError, "tied"):
                voxtral_realtime.convert(untied.state_dict(), untied.config.to_dict(), path, tokenizer=tokenizer(320))


if __name__ == "__main__":
    unittest.main()
