"""The batch Moonshine converter: a random transformers model in, our GGUF out, read back and run.

    tools/reference/.venv/bin/python tools/convert/test_moonshine.py

Checks that the file has the keys and tensor names tools/models/moonshine.py writes from the ONNX exports,
that the float64 numpy network of tools/models/tests (written from the ONNX graphs) computes on the
converted weights what transformers computes (encoder output and first-step logits), and that
checkpoints the model file cannot hold are refused.
"""

import os
import sys
import tempfile
import unittest
from pathlib import Path

import gguf
import numpy as np
import torch
from transformers import MoonshineConfig, MoonshineForConditionalGeneration

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "models" / "tests"))
import make_fixtures  # noqa: E402
import moonshine  # noqa: E402
from gguf_reader import GgufReader  # noqa: E402
from numpy_networks import Moonshine  # noqa: E402

torch.set_num_threads(2)
ONNX_FILE = Path.home() / ".cache" / "sonvera" / "models" / "gguf" / "moonshine-tiny-F32.gguf"


def config(**extra):
    args = dict(vocab_size=48, hidden_size=32, intermediate_size=32, encoder_num_hidden_layers=2,
                decoder_num_hidden_layers=2, encoder_num_attention_heads=2, decoder_num_attention_heads=2,
                max_position_embeddings=64, pad_token_id=0)
    args.update(extra)
    return MoonshineConfig(**args)


def model(cfg, seed=3):
    torch.manual_seed(seed)
    m = MoonshineForConditionalGeneration(cfg).eval()
    make_fixtures.randomise(m, seed, scale=0.3)
    return m


def convert(m, d, weight_type="f32"):
    make_fixtures.moonshine_tokenizer(m.config.vocab_size).save_pretrained(d)
    path = os.path.join(d, "m.gguf")
    moonshine.convert(m.state_dict(), m.config.to_dict(), path, weight_type, model_dir=d)
    return path


class Converter(unittest.TestCase):
    def test_keys_and_names_are_those_of_the_onnx_converter(self):
        with tempfile.TemporaryDirectory() as d:
            r = gguf.GGUFReader(convert(model(config()), d))
            ours_keys = {f.name for f in r.fields.values()}
            ours_names = {t.name for t in r.tensors}
            kv = {f.name: f.contents() for f in r.fields.values()}
        self.assertEqual(kv["stt.moonshine.conv_stem.channels"], [32, 64, 32])
        self.assertEqual(kv["stt.moonshine.decoder.ffn_dim"], 32)
        self.assertEqual(kv["tokenizer.ggml.token_type"][:4], [2, 3, 3, 6])
        if not ONNX_FILE.exists():
            self.skipTest(f"{ONNX_FILE} is made by scripts/fetch-models")
        onnx = gguf.GGUFReader(str(ONNX_FILE))
        # The ONNX file names the model and its licence from the package; ours takes them from the catalog.
        self.assertEqual({f.name for f in onnx.fields.values()} - {"general.name", "general.license"}, ours_keys)
        theirs = {t.name for t in onnx.tensors if ".blocks." not in t.name or ".blocks.0." in t.name
                  or ".blocks.1." in t.name}
        self.assertEqual(theirs, ours_names)

    def test_the_numpy_network_computes_what_transformers_computes(self):
        m = model(config())
        samples = np.random.default_rng(4).uniform(-0.5, 0.5, 16000 // 4)
        with torch.no_grad():
            x = torch.tensor(samples[None, :], dtype=torch.float32)
            memory = m.model.encoder(x).last_hidden_state
            start = m.config.decoder_start_token_id
            logits = m(input_values=x, decoder_input_ids=torch.tensor([[start]])).logits[0, -1].numpy()
        with tempfile.TemporaryDirectory() as d:
            net = Moonshine(GgufReader(convert(m, d)))
            ours = net.encode(samples)
            ours_logits = net.logits(np.array([net.start]), ours)
        np.testing.assert_allclose(ours, memory[0].numpy(), atol=2e-4, rtol=1e-3)
        np.testing.assert_allclose(ours_logits.reshape(-1), logits, atol=2e-3, rtol=1e-3)

    def test_refusals(self):
        cases = {"untied": config(tie_word_embeddings=False), "bias": config(attention_bias=True),
                 "activation": config(encoder_hidden_act="relu")}
        for name, cfg in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                m = model(config())
                make_fixtures.moonshine_tokenizer(48).save_pretrained(d)
                with self.assertRaises(ValueError):
                    moonshine.convert(m.state_dict(), cfg.to_dict(), os.path.join(d, "m.gguf"), model_dir=d)
        m = model(config())
        state = dict(m.state_dict(), **{"model.extra.weight": torch.zeros(2)})
        with tempfile.TemporaryDirectory() as d, self.assertRaises(ValueError):
            make_fixtures.moonshine_tokenizer(48).save_pretrained(d)
            moonshine.convert(state, m.config.to_dict(), os.path.join(d, "m.gguf"), model_dir=d)


if __name__ == "__main__":
    unittest.main()
