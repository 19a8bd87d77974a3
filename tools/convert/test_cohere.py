"""Round trip of the Cohere converter: a random transformers model in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_cohere.py

Checks each weight type: every source tensor lands under its name with its values (exactly in F32,
within the type's rounding in F16 and Q8_0), the tied head is not written twice, the keys carry the
config, and an untied head or a tensor no rule knows is refused. A checkpoint saved by save_pretrained (in
the original model's names) converts to the same tensors as the model's own state dict, with the pieces
transformers' tokenizer gives and the front end of the saved processor, from tokenizer.json or from the
SentencePiece tokenizer.model.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from transformers import CohereAsrConfig, CohereAsrForConditionalGeneration

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cohere  # noqa: E402
from test_parakeet import read, scalar  # noqa: E402

ENCODER = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64, conv_kernel_size=5,
               subsampling_conv_channels=4, num_mel_bins=128)
PIECES = ["<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>"] + [f"p{i}" for i in range(5, 40)]


def model(tied=True, vocab_size=40):
    torch.manual_seed(7)
    config = CohereAsrConfig(encoder_config=ENCODER, vocab_size=vocab_size, hidden_size=32, num_hidden_layers=2,
                             num_attention_heads=4, intermediate_size=64, max_position_embeddings=64,
                             tie_word_embeddings=tied)
    return CohereAsrForConditionalGeneration(config).eval()


class CohereRoundTrip(unittest.TestCase):
    def test_every_type(self):
        m = model()
        state, config = m.state_dict(), m.config.to_dict()
        for weight_type, tolerance in (("f32", 0.0), ("f16", 2e-3), ("q8_0", 2e-2)):
            with self.subTest(type=weight_type), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "model.gguf")
                cohere.convert(state, config, path, weight_type, pieces=PIECES)
                tensors, keys = read(path)
                expected = cohere.tensors_of(state)
                self.assertEqual(set(tensors), set(expected))
                self.assertNotIn("proj_out.weight", tensors)
                for name, value in expected.items():
                    kind, got = tensors[name]
                    self.assertEqual(got.shape, value.shape, name)
                    scale = float(np.abs(value).max()) or 1.0
                    self.assertLessEqual(float(np.abs(got - value).max()), tolerance * scale, name)
                    if value.ndim < 2 or weight_type == "f32":
                        self.assertEqual(kind, gguf.GGMLQuantizationType.F32, name)
                np.testing.assert_array_equal(tensors["head.bias"][1], m.proj_out.bias.detach().numpy())
                self.assertEqual(scalar(keys["stt.cohere.encoder.conv_kernel"]), 5)
                self.assertEqual(scalar(keys["stt.cohere.decoder.max_seq_len"]), 64)
                self.assertEqual(scalar(keys["stt.cohere.decoder_start_token_id"]), 4)
                self.assertEqual(scalar(keys["tokenizer.ggml.eos_token_id"]), 3)
                self.assertEqual(bytes(keys["stt.cohere.decoder.activation"].parts[-1]).decode(), "relu")
                self.assertEqual(tensors["enc.blocks.1.attn.pos_bias_u"][1].shape, (4, 8))
                if weight_type == "q8_0":
                    self.assertEqual(tensors["dec.blocks.0.self_attn.q.weight"][0], gguf.GGMLQuantizationType.Q8_0)
                    self.assertEqual(tensors["enc.blocks.0.conv.depthwise.weight"][0], gguf.GGMLQuantizationType.F16)
                    self.assertEqual(tensors["dec.embed.pos_enc"][0], gguf.GGMLQuantizationType.F32)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            untied = model(tied=False)
            with self.assertRaisesRegex(ValueError, "untied"):
                cohere.convert(untied.state_dict(), untied.config.to_dict(), path, pieces=PIECES)
            m = model()
            state = dict(m.state_dict())
            state["model.decoder.layers.0.adapter.weight"] = torch.zeros(4, 4)
            with self.assertRaisesRegex(ValueError, "model.decoder.layers.0.adapter.weight"):
                cohere.convert(state, m.config.to_dict(), path, pieces=PIECES)
            with self.assertRaisesRegex(ValueError, "pieces"):
                cohere.convert(m.state_dict(), m.config.to_dict(), path, pieces=PIECES[:-1])


class CohereSaved(unittest.TestCase):
    def test_saved_checkpoint_and_processor_files(self):
        from pathlib import Path

        from transformers import AutoTokenizer, CohereAsrFeatureExtractor, CohereAsrProcessor
        from make_fixtures import cohere_sentencepiece

        m = model(vocab_size=48)
        with tempfile.TemporaryDirectory() as tmp:
            native = os.path.join(tmp, "native.gguf")
            cohere.convert(m.state_dict(), m.config.to_dict(), native, pieces=PIECES + [f"q{i}" for i in range(8)])
            expected, _ = read(native)
            for layout in ("tokenizer.json", "tokenizer.model"):
                with self.subTest(layout=layout):
                    source = Path(tmp) / layout
                    m.save_pretrained(source)
                    cohere_sentencepiece(source, 48)
                    tok = AutoTokenizer.from_pretrained(source)
                    if layout == "tokenizer.json":
                        (source / "tokenizer.model").unlink()
                        CohereAsrProcessor(CohereAsrFeatureExtractor(preemphasis=0.5), tok).save_pretrained(source)
                    state, config, frontend = cohere._load_dir(str(source))
                    self.assertFalse(any(k.startswith("model.decoder.layers.") for k in state))  # the saved names
                    path = os.path.join(tmp, "saved.gguf")
                    cohere.convert(state, config, path, model_dir=str(source), frontend=frontend)
                    tensors, keys = read(path)
                    self.assertEqual(sorted(tensors), sorted(expected))
                    for name, (_, value) in expected.items():
                        np.testing.assert_array_equal(tensors[name][1], value, name)
                    pieces = [bytes(keys["tokenizer.ggml.tokens"].parts[i]).decode()
                              for i in keys["tokenizer.ggml.tokens"].data]
                    self.assertEqual(pieces, tok.convert_ids_to_tokens(list(range(48))))
                    types = keys["tokenizer.ggml.token_type"].contents()
                    self.assertEqual([p for p, t in zip(pieces, types) if t == 3],
                                     [p for p in pieces if p in tok.all_special_tokens and p != "<unk>"])
                    self.assertAlmostEqual(scalar(keys["stt.frontend.pre_emphasis"]),
                                           0.5 if layout == "tokenizer.json" else 0.97, places=6)


if __name__ == "__main__":
    unittest.main()
