"""Round trip of the FunASR-Nano converter: a random transformers model in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_funasr_nano.py

Checks each weight type: the encoder's one layer list lands in its three stacks with q, k and v joined in
that order, the two output norms become the after- and tp-norms, the adaptor and decoder tensors keep
their values, the tied head is not written, and the keys carry the geometry; an untied head, a tensor no
rule knows and a vocabulary without the chat pieces are refused. FunASR's published folder (a FunASRNano
saved by funasr itself) gives the same tensors from its own names, and its refusals.
"""

import os
import sys
import tempfile
import unittest
from pathlib import Path

import gguf
import numpy as np
import torch
from transformers import FunAsrNanoConfig, FunAsrNanoForConditionalGeneration

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import funasr_nano  # noqa: E402
from test_parakeet import read, scalar  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference"))

PIECES = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "\u010a", "system", "user", "assistant"]
PIECES += [f"p{i}" for i in range(len(PIECES), 64)]
AUDIO = dict(model_type="fun_asr_nano_encoder", num_mel_bins=8, num_stacked_frames=7, hidden_size=32,
             num_attention_heads=4, intermediate_size=64, num_hidden_layers=5, num_timestamp_prediction_layers=2,
             fsmn_kernel_size=5)
ADAPTOR = dict(hidden_size=64, num_attention_heads=4, intermediate_size=16, num_hidden_layers=2,
               projector_hidden_size=48)


def model(tied=True):
    torch.manual_seed(7)
    text = dict(model_type="qwen3", hidden_size=64, intermediate_size=96, num_hidden_layers=2, num_attention_heads=4,
                num_key_value_heads=2, head_dim=16, vocab_size=64, max_position_embeddings=512,
                tie_word_embeddings=tied)
    config = FunAsrNanoConfig(audio_config=AUDIO, adaptor_config=ADAPTOR, text_config=text, audio_token_id=7,
                              eos_token_id=2, tie_word_embeddings=tied)
    return FunAsrNanoForConditionalGeneration(config).eval()


def np_(t):
    return t.detach().float().numpy()


class FunAsrNanoRoundTrip(unittest.TestCase):
    def test_every_type(self):
        m = model()
        state, config = m.state_dict(), m.config.to_dict()
        enc = "model.audio_tower.layers."
        for weight_type, tolerance in (("f32", 0.0), ("f16", 2e-3), ("q8_0", 2e-2)):
            with self.subTest(type=weight_type), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "model.gguf")
                funasr_nano.convert(state, config, path, weight_type, pieces=PIECES, merges=["p 7"])
                tensors, keys = read(path)
                expected, n_blocks, tp_blocks = funasr_nano.tensors_of(state, config)
                self.assertEqual((n_blocks, tp_blocks), (3, 2))
                self.assertEqual(set(tensors), set(expected))
                for name, value in expected.items():
                    kind, got = tensors[name]
                    self.assertEqual(got.shape, value.shape, name)
                    scale = float(np.abs(value).max()) or 1.0
                    self.assertLessEqual(float(np.abs(got - value).max()), tolerance * scale, name)
                    if value.ndim < 2 or weight_type == "f32":
                        self.assertEqual(kind, gguf.GGMLQuantizationType.F32, name)
                # Layer 3 is the first timestamp layer; q, k, v stacked in that order.
                qkv = np.concatenate([np_(state[f"{enc}3.self_attn.{p}_proj.weight"]) for p in "qkv"])
                np.testing.assert_allclose(tensors["enc.tp_encoders.0.attn.qkv.weight"][1], qkv,
                                           atol=tolerance * float(np.abs(qkv).max()) + 1e-7)
                np.testing.assert_array_equal(expected["enc.after_norm.weight"],
                                              np_(state[f"{enc}2.final_layernorm.weight"]))
                np.testing.assert_array_equal(expected["enc.tp_norm.bias"], np_(state[f"{enc}4.final_layernorm.bias"]))
                np.testing.assert_array_equal(expected["enc.encoders0.0.norm_attn.weight"],
                                              np_(state[f"{enc}0.input_layernorm.weight"]))
                self.assertIn("adaptor.blocks.1.attn.k.weight", tensors)
                self.assertIn("dec.layers.1.ffn.gate.weight", tensors)
                self.assertEqual(tensors["enc.encoders.0.attn.fsmn.weight"][1].shape, (32, 1, 5))
                self.assertNotIn("lm_head.weight", tensors)
                for key, value in (("encoder.d_input", 56), ("encoder.kernel_size", 5), ("adaptor.encoder_dim", 32),
                                   ("adaptor.llm_dim", 64), ("adaptor.pre_ffn_dim", 48), ("adaptor.d_head", 16),
                                   ("adaptor.block_ffn_dim", 16), ("decoder.n_kv_heads", 2), ("decoder.head_dim", 16)):
                    self.assertEqual(scalar(keys["stt.funasr_nano." + key]), value, key)
                self.assertEqual(scalar(keys["tokenizer.ggml.eos_token_id"]), 2)
                self.assertEqual(scalar(keys["stt.frontend.win_length"]), 400)
                self.assertEqual(scalar(keys["stt.frontend.lfr_n"]), 6)
                if weight_type == "q8_0":
                    self.assertEqual(tensors["dec.layers.0.attn.q.weight"][0], gguf.GGMLQuantizationType.Q8_0)
                    self.assertEqual(tensors["enc.encoders.0.attn.fsmn.weight"][0], gguf.GGMLQuantizationType.F16)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            untied = model(tied=False)
            with self.assertRaisesRegex(ValueError, "untied"):
                funasr_nano.convert(untied.state_dict(), untied.config.to_dict(), path, pieces=PIECES)
            m = model()
            state = dict(m.state_dict())
            state["model.multi_modal_projector.extra.weight"] = torch.zeros(4, 4)
            with self.assertRaisesRegex(ValueError, "model.multi_modal_projector.extra.weight"):
                funasr_nano.convert(state, m.config.to_dict(), path, pieces=PIECES)
            with self.assertRaisesRegex(ValueError, "chat pieces"):
                funasr_nano.convert(m.state_dict(), m.config.to_dict(), path, pieces=["x"] * 3 + PIECES[3:])


class FunAsrFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import funasr_fixtures

        cls.tmp = tempfile.TemporaryDirectory()
        cls.source = os.path.join(cls.tmp.name, "source")
        funasr_fixtures.nano_source(Path(cls.source), funasr_fixtures.NANO_TINY, 5)
        cls.state = torch.load(os.path.join(cls.source, "model.pt"), weights_only=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_published_names_land_in_ours(self):
        path = os.path.join(self.tmp.name, "model.gguf")
        funasr_nano.convert_funasr(self.source, path)
        tensors, keys = read(path)
        state = self.state
        for ours, theirs in (("enc.tp_encoders.0.attn.qkv.weight", "audio_encoder.tp_encoders.0.self_attn.linear_q_k_v.weight"),
                             ("enc.after_norm.bias", "audio_encoder.after_norm.bias"),
                             ("adaptor.blocks.1.attn.out.weight", "audio_adaptor.blocks.1.self_attn.linear_out.weight"),
                             ("adaptor.blocks.0.ffn.fc1.bias", "audio_adaptor.blocks.0.feed_forward.w_1.bias"),
                             ("adaptor.blocks.0.norm_ffn.weight", "audio_adaptor.blocks.0.norm2.weight"),
                             ("dec.layers.1.attn.k_norm.weight", "llm.model.layers.1.self_attn.k_norm.weight"),
                             ("dec.token_embd.weight", "llm.model.embed_tokens.weight")):
            np.testing.assert_array_equal(tensors[ours][1], np_(state[theirs]), ours)
        self.assertNotIn("lm_head.weight", tensors)
        self.assertNotIn("stt.variant", keys)
        self.assertAlmostEqual(scalar(keys["stt.funasr_nano.adaptor.layer_norm_eps"]), 1e-12, delta=1e-18)
        self.assertEqual(scalar(keys["stt.funasr_nano.adaptor.block_ffn_dim"]), 8)
        self.assertEqual(scalar(keys["stt.funasr_nano.decoder.vocab_size"]), 108)
        types = keys["tokenizer.ggml.token_type"]
        self.assertEqual([int(types.parts[i][0]) for i in types.data[-6:]], [3, 5, 5, 5, 5, 5])
        self.assertEqual(scalar(keys["tokenizer.ggml.eos_token_id"]), 102)
        self.assertIn("tokenizer.chat_template", keys)

    def test_refusals(self):
        import shutil

        import yaml

        path = os.path.join(self.tmp.name, "model.gguf")
        cases = [("config.yaml", lambda c: c["audio_adaptor_conf"].update(downsample_rate=2), "downsample_rate"),
                 ("config.yaml", lambda c: c["frontend_conf"].update(cmvn_file="am.mvn"), "cmvn_file"),
                 ("config.yaml", lambda c: c.update(model="LLMASR"), "only FunASRNano"),
                 ("model.pt", lambda s: s.update({"llm.lm_head.weight": torch.zeros_like(s["llm.lm_head.weight"])}),
                  "differs from the token embedding"),
                 ("model.pt", lambda s: s.update({"audio_adaptor.extra.weight": torch.zeros(2)}), "does not know"),
                 ("model.pt", lambda s: s.pop("llm.model.norm.weight"), "lacks tensors: dec.output_norm.weight")]
        for file, edit, message in cases:
            with self.subTest(message=message):
                copy = os.path.join(self.tmp.name, "edited")
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(self.source, copy)
                if file == "config.yaml":
                    with open(os.path.join(copy, file)) as f:
                        cfg = yaml.safe_load(f)
                    edit(cfg)
                    with open(os.path.join(copy, file), "w") as f:
                        yaml.safe_dump(cfg, f)
                else:
                    state = dict(self.state)
                    edit(state)
                    torch.save(state, os.path.join(copy, file))
                with self.assertRaisesRegex(ValueError, message):
                    funasr_nano.convert_funasr(copy, path)


if __name__ == "__main__":
    unittest.main()
