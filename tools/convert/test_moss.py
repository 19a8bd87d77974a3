"""Round trip of the MOSS converter: a random transformers model in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_moss.py

Checks each weight type: every source tensor but the tied head lands under its name with its values
(exactly in F32, within the type's rounding in F16 and Q8_0), vectors and the position table stay F32, the
keys carry the geometry and the prompt lists (head + instruction + tail is the suffix, ten single digits),
and an unknown tensor, a vocabulary of the wrong size, an untied head and a non-GELU encoder are refused.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from tokenizers import Tokenizer, models, pre_tokenizers
from transformers import MossTranscribeDiarizeConfig, MossTranscribeDiarizeForConditionalGeneration

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import moss  # noqa: E402
from test_parakeet import read, scalar  # noqa: E402

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"]


def tokenizer(n):
    pieces = SPECIALS + sorted(pre_tokenizers.ByteLevel.alphabet())
    pieces += [f"w{i}" for i in range(n - len(pieces))]
    tok = Tokenizer(models.BPE(vocab={p: i for i, p in enumerate(pieces)}, merges=[]))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.add_special_tokens(SPECIALS)
    return tok


def model(vocab=300, activation="gelu", tied=True):
    torch.manual_seed(7)
    config = MossTranscribeDiarizeConfig(
        audio_config=dict(model_type="moss_transcribe_diarize_audio", num_mel_bins=16, num_hidden_layers=2,
                          num_attention_heads=4, intermediate_size=64, hidden_size=32, max_source_positions=20,
                          activation_function=activation),
        text_config=dict(model_type="qwen3", vocab_size=vocab, hidden_size=32, intermediate_size=48,
                         num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2, head_dim=8,
                         max_position_embeddings=512, tie_word_embeddings=tied),
        audio_token_id=5, audio_merge_size=2, audio_chunk_size=6400, tie_word_embeddings=tied)
    return MossTranscribeDiarizeForConditionalGeneration(config).eval()


def ints(field):
    return [int(field.parts[i][0]) for i in field.data]


class MossRoundTrip(unittest.TestCase):
    def test_every_type(self):
        m = model()
        state, config = m.state_dict(), m.config.to_dict()
        tok = tokenizer(300)
        for weight_type, tolerance in (("f32", 0.0), ("f16", 2e-3), ("q8_0", 2e-2)):
            with self.subTest(type=weight_type), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "model.gguf")
                moss.convert(state, config, path, weight_type, tokenizer=tok, filterbank=np.ones((201, 16)),
                             frontend=dict(n_samples=6400))
                tensors, keys = read(path)
                expected = moss.tensors_of(state)
                self.assertNotIn("lm_head.weight", expected)
                self.assertEqual(set(tensors), set(expected) | {"frontend.mel_filterbank", "frontend.window"})
                for name, value in expected.items():
                    kind, got = tensors[name]
                    self.assertEqual(got.shape, value.shape, name)
                    scale = float(np.abs(value).max()) or 1.0
                    self.assertLessEqual(float(np.abs(got - value).max()), tolerance * scale, name)
                    if value.ndim < 2 or weight_type == "f32" or name == "enc.pos_emb.weight":
                        self.assertEqual(kind, gguf.GGMLQuantizationType.F32, name)
                np.testing.assert_array_equal(tensors["adaptor.norm_out.bias"][1],
                                              m.model.multi_modal_projector.norm.bias.detach().numpy())
                self.assertEqual(scalar(keys["stt.moss.audio_merge_size"]), 2)
                self.assertEqual(scalar(keys["stt.moss.adaptor.input_dim"]), 64)
                self.assertEqual(scalar(keys["stt.moss.decoder.n_kv_heads"]), 2)
                self.assertEqual(scalar(keys["stt.moss.audio_token_id"]), 5)
                self.assertEqual(scalar(keys["stt.moss.time_marker_every_seconds"]), 2)
                self.assertEqual(scalar(keys["stt.moss.audio_tokens_per_second"]), 12.5)
                self.assertEqual(scalar(keys["stt.frontend.n_samples"]), 6400)
                digits = ints(keys["stt.moss.digit_tokens"])
                self.assertEqual(tok.decode(digits).replace(" ", ""), "0123456789")
                head, tail = ints(keys["stt.moss.prompt_instruction_head_tokens"]), ints(
                    keys["stt.moss.prompt_instruction_tail_tokens"])
                instruction = tok.encode(moss.INSTRUCTION, add_special_tokens=False).ids
                self.assertEqual(ints(keys["stt.moss.prompt_suffix_tokens"]), head + instruction + tail)
                self.assertEqual(ints(keys["stt.moss.prompt_prefix_tokens"])[-1], SPECIALS.index("<|audio_start|>"))
                self.assertEqual(head, [SPECIALS.index("<|audio_end|>")])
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
                moss.convert(state, m.config.to_dict(), path, tokenizer=tokenizer(300))
            with self.assertRaisesRegex(ValueError, "pieces"):
                moss.convert(m.state_dict(), m.config.to_dict(), path, tokenizer=tokenizer(299))
            relu = model(activation="relu")
            with self.assertRaisesRegex(ValueError, "gelu"):
                moss.convert(relu.state_dict(), relu.config.to_dict(), path, tokenizer=tokenizer(300))
            untied = model(tied=False)
            with self.assertRaisesRegex(ValueError, "tied"):
                moss.convert(untied.state_dict(), untied.config.to_dict(), path, tokenizer=tokenizer(300))


if __name__ == "__main__":
    unittest.main()
