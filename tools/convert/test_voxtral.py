"""Round trip of the Voxtral converter: a random transformers model in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_voxtral.py

Checks each weight type: every source tensor lands under its name with its values (exactly in F32, within
the type's rounding in F16 and Q8_0), the position table and the norms stay F32, the keys carry the
geometry (the projector's stacking factor from the encoder widths), and an unknown tensor, a vocabulary of
the wrong size and a non-GELU encoder are refused.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from tokenizers import Tokenizer, models, pre_tokenizers
from transformers import VoxtralConfig, VoxtralForConditionalGeneration

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import voxtral  # noqa: E402
from test_parakeet import read, scalar  # noqa: E402

SPECIALS = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"]


def tokenizer(n):
    pieces = SPECIALS + sorted(pre_tokenizers.ByteLevel.alphabet())
    pieces += [f"w{i}" for i in range(n - len(pieces))]
    tok = Tokenizer(models.BPE(vocab={p: i for i, p in enumerate(pieces)}, merges=[]))
    tok.add_special_tokens(SPECIALS)
    return tok


def model(vocab=300, activation="gelu"):
    torch.manual_seed(7)
    config = VoxtralConfig(
        audio_config=dict(model_type="voxtral_encoder", hidden_size=32, intermediate_size=64, num_hidden_layers=2,
                          num_attention_heads=4, num_mel_bins=16, max_source_positions=20,
                          activation_function=activation),
        text_config=dict(model_type="llama", vocab_size=vocab, hidden_size=32, intermediate_size=64,
                         num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2, head_dim=8,
                         max_position_embeddings=512, tie_word_embeddings=False),
        audio_token_id=7)
    return VoxtralForConditionalGeneration(config).eval()


class VoxtralRoundTrip(unittest.TestCase):
    def test_every_type(self):
        m = model()
        state, config = m.state_dict(), m.config.to_dict()
        for weight_type, tolerance in (("f32", 0.0), ("f16", 2e-3), ("q8_0", 2e-2)):
            with self.subTest(type=weight_type), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "model.gguf")
                voxtral.convert(state, config, path, weight_type, tokenizer=tokenizer(300),
                                filterbank=np.ones((201, 16)))
                tensors, keys = read(path)
                expected = voxtral.tensors_of(state)
                self.assertEqual(set(tensors), set(expected) | {"frontend.mel_filterbank", "frontend.window"})
                for name, value in expected.items():
                    kind, got = tensors[name]
                    self.assertEqual(got.shape, value.shape, name)
                    scale = float(np.abs(value).max()) or 1.0
                    self.assertLessEqual(float(np.abs(got - value).max()), tolerance * scale, name)
                    if value.ndim < 2 or weight_type == "f32" or name == "enc.pos_emb.weight":
                        self.assertEqual(kind, gguf.GGMLQuantizationType.F32, name)
                if weight_type == "f32":
                    np.testing.assert_array_equal(tensors["dec.output.weight"][1], m.lm_head.weight.detach().numpy())
                self.assertEqual(tensors["frontend.mel_filterbank"][1].shape, (16, 201))
                self.assertEqual(scalar(keys["stt.voxtral.projector.downsample_factor"]), 2)
                self.assertEqual(scalar(keys["stt.voxtral.projector.input_dim"]), 64)
                self.assertEqual(scalar(keys["stt.voxtral.decoder.n_kv_heads"]), 2)
                self.assertEqual(scalar(keys["stt.voxtral.audio_token_id"]), 7)
                self.assertEqual(scalar(keys["stt.frontend.nb_max_frames"]), 3000)
                self.assertEqual(bytes(keys["tokenizer.ggml.pre"].parts[-1]).decode(), "tekken")
                if weight_type == "q8_0":
                    self.assertEqual(tensors["dec.blocks.0.attn.q.weight"][0], gguf.GGMLQuantizationType.Q8_0)
                    self.assertEqual(tensors["enc.conv.0.weight"][0], gguf.GGMLQuantizationType.F16)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            m = model()
            state = dict(m.state_dict())
            state["model.audio_tower.layers.0.adapter.weight"] = torch.zeros(4, 4)
            with self.assertRaisesRegex(ValueError, "adapter"):
                voxtral.convert(state, m.config.to_dict(), path, tokenizer=tokenizer(300))
            with self.assertRaisesRegex(ValueError, "pieces"):
                voxtral.convert(m.state_dict(), m.config.to_dict(), path, tokenizer=tokenizer(299))
            relu = model(activation="relu")
            with self.assertRaisesRegex(ValueError, "gelu"):
                voxtral.convert(relu.state_dict(), relu.config.to_dict(), path, tokenizer=tokenizer(300))


if __name__ == "__main__":
    unittest.main()
