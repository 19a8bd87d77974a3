"""Round trip of the Parakeet converter: a random transformers model in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_parakeet.py

Checks every head kind and weight type: each source tensor lands under its name with its values (exactly
in F32, within the type's rounding in F16 and Q8_0), the LSTM biases are summed, the keys carry the
config, and a state dict with a tensor no rule knows is refused. The library's side of the round trip
(loading the converted files and matching the transformers outputs) is speech/tests/parakeet.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from transformers import (NemotronAsrStreamingConfig, NemotronAsrStreamingForRNNT, ParakeetCTCConfig, ParakeetForCTC,
                          ParakeetForRNNT, ParakeetForTDT, ParakeetRNNTConfig, ParakeetTDTConfig)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parakeet  # noqa: E402

ENCODER = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64, conv_kernel_size=5,
               subsampling_conv_channels=4, num_mel_bins=16)
DECODER = dict(vocab_size=11, decoder_hidden_size=16, num_decoder_layers=2, blank_token_id=10, pad_token_id=10)
PIECES = ["<unk>"] + [f"p{i}" for i in range(1, 10)]


def models():
    torch.manual_seed(5)
    return {
        "tdt": ParakeetForTDT(ParakeetTDTConfig(encoder_config=ENCODER, durations=[0, 1, 2, 4], **DECODER)),
        "rnnt": ParakeetForRNNT(ParakeetRNNTConfig(encoder_config=ENCODER, **DECODER)),
        "ctc": ParakeetForCTC(ParakeetCTCConfig(encoder_config=ENCODER, vocab_size=11, pad_token_id=10)),
    }


def read(path):
    reader = gguf.GGUFReader(path)
    tensors = {}
    for t in reader.tensors:
        shape = tuple(int(n) for n in reversed(t.shape.tolist()))
        tensors[t.name] = (t.tensor_type, gguf.quants.dequantize(t.data, t.tensor_type).reshape(shape))
    keys = {f.name: f for f in reader.fields.values()}
    return tensors, keys


def scalar(field):
    return field.parts[field.data[0]].tolist()[0]


class ParakeetRoundTrip(unittest.TestCase):
    def test_every_head_and_type(self):
        for head, model in models().items():
            state = model.state_dict()
            for weight_type, tolerance in (("f32", 0.0), ("f16", 2e-3), ("q8_0", 2e-2)):
                with self.subTest(head=head, type=weight_type), tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "model.gguf")
                    parakeet.convert(state, model.config.to_dict(), path, weight_type, pieces=PIECES)
                    tensors, keys = read(path)
                    expected = parakeet.tensors_of(state, model.config.to_dict())
                    self.assertEqual(set(tensors), set(expected))
                    for name, value in expected.items():
                        kind, got = tensors[name]
                        self.assertEqual(got.shape, value.shape, name)
                        scale = float(np.abs(value).max()) or 1.0
                        self.assertLessEqual(float(np.abs(got - value).max()), tolerance * scale, name)
                        if value.ndim < 2 or weight_type == "f32":
                            self.assertEqual(kind, gguf.GGMLQuantizationType.F32, name)
                    self.assertEqual(bytes(keys["stt.parakeet.head_kind"].parts[-1]).decode(), head)
                    self.assertEqual(scalar(keys["stt.parakeet.encoder.n_layers"]), 2)
                    if head != "ctc":
                        lstm = model.decoder.lstm
                        summed = (lstm.bias_ih_l1 + lstm.bias_hh_l1).detach().numpy()
                        np.testing.assert_allclose(tensors["pred.lstm.1.bias"][1], summed, atol=1e-7)
                        self.assertEqual(scalar(keys["stt.parakeet.predictor.vocab"]), 11)
                    if head == "tdt":
                        self.assertEqual(keys["stt.parakeet.tdt.durations"].contents(), [0, 1, 2, 4])
                    if weight_type == "q8_0":
                        self.assertEqual(tensors["enc.blocks.0.ff1.linear1.weight"][0],
                                         gguf.GGMLQuantizationType.Q8_0)
                        # Convolution kernels stay F16: the loader computes convolutions in F32 or F16.
                        self.assertEqual(tensors["enc.blocks.0.conv.depthwise.weight"][0],
                                         gguf.GGMLQuantizationType.F16)

    def test_vad_head_keys_and_tensors(self):
        model = models()["ctc"]
        torch.manual_seed(6)
        head = torch.nn.ModuleDict(dict(proj=torch.nn.Linear(32, 6), ctx=torch.nn.Conv1d(6, 6, 3, padding=1),
                                        out=torch.nn.Linear(6, 1)))
        state = dict(model.state_dict(), **{"vad." + k: v for k, v in head.state_dict().items()})
        for weight_type in ("f32", "q8_0"):
            with self.subTest(type=weight_type), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "model.gguf")
                parakeet.convert(state, model.config.to_dict(), path, weight_type, pieces=PIECES,
                                 vad=dict(max_segment_seconds=20.0, scan_block_seconds=60.0))
                tensors, keys = read(path)
                kind, proj = tensors["vad.proj.weight"]
                self.assertEqual(proj.shape, (6, 32, 1))  # ggml [1, d, hidden]
                self.assertIn(kind, (gguf.GGMLQuantizationType.F32, gguf.GGMLQuantizationType.F16))
                np.testing.assert_allclose(proj[:, :, 0], head.proj.weight.detach().numpy(), atol=2e-3)
                self.assertEqual(tensors["vad.ctx.weight"][1].shape, (6, 6, 3))
                self.assertEqual(tensors["vad.out.weight"][1].shape, (1, 6, 1))
                self.assertEqual(tensors["vad.out.bias"][0], gguf.GGMLQuantizationType.F32)
                self.assertEqual(scalar(keys["stt.parakeet.vad.hidden"]), 6)
                self.assertEqual(scalar(keys["stt.parakeet.vad.context_kernel"]), 3)
                self.assertAlmostEqual(scalar(keys["stt.parakeet.segmenter.max_segment_seconds"]), 20.0)
                self.assertAlmostEqual(scalar(keys["stt.parakeet.segmenter.min_pause_seconds"]), 0.2, places=6)
        with tempfile.TemporaryDirectory() as tmp:
            with self.assertRaisesRegex(ValueError, "tensors and its settings"):
                parakeet.convert(state, model.config.to_dict(), os.path.join(tmp, "m.gguf"), pieces=PIECES)

    def test_streaming_models(self):
        torch.manual_seed(7)
        enc = dict(ENCODER, conv_kernel_size=9, sliding_window=9, default_num_lookahead_tokens=2)
        model = NemotronAsrStreamingForRNNT(NemotronAsrStreamingConfig(encoder_config=enc, **DECODER))
        config = dict(model.config.to_dict(), lookahead_menu=[2, 1, 0])
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            parakeet.convert(model.state_dict(), config, path, pieces=PIECES)
            tensors, keys = read(path)
            sub = model.encoder.subsampling
            for name, source in (("conv.0", sub.conv_in), ("conv.2", sub.layers[0].depthwise_conv),
                                 ("conv.3", sub.layers[0].pointwise_conv), ("conv.6", sub.layers[1].pointwise_conv)):
                np.testing.assert_array_equal(tensors[f"enc.pre_encode.{name}.bias"][1], source.bias.detach().numpy())
            e = "stt.parakeet.encoder."
            self.assertEqual(bytes(keys[e + "att_context_style"].parts[-1]).decode(), "chunked_limited")
            self.assertEqual(bytes(keys[e + "conv_norm_type"].parts[-1]).decode(), "layer_norm")
            self.assertEqual(bytes(keys["stt.frontend.normalize"].parts[-1]).decode(), "none")
            self.assertEqual(scalar(keys[e + "att_context_left"]), 8)
            self.assertEqual(scalar(keys[e + "att_context_right"]), 2)
            self.assertEqual(keys[e + "att_context_size_choices"].contents(), [8, 2, 8, 1, 8, 0])
            self.assertEqual((scalar(keys[e + "conv_context_left"]), scalar(keys[e + "conv_context_right"])), (8, 0))
            self.assertEqual(scalar(keys[e + "streaming.sampling_frames_first"]), 1)

            rnnt = models()["rnnt"]
            menus = dict(left=[70], chunk=[1, 13], right=[0, 13])
            parakeet.convert(rnnt.state_dict(), rnnt.config.to_dict(), path, pieces=PIECES, buffered=menus)
            _, keys = read(path)
            self.assertEqual(bytes(keys[e + "att_context_style"].parts[-1]).decode(), "chunked_limited_with_rc")
            for side, menu in menus.items():
                self.assertEqual(keys[e + f"att_chunk_{side}_choices"].contents(), menu)

    def test_unknown_tensors_and_heads_are_refused(self):
        model = models()["ctc"]
        state = dict(model.state_dict())
        state["encoder.layers.0.adapter.weight"] = torch.zeros(4, 4)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            with self.assertRaisesRegex(ValueError, "encoder.layers.0.adapter.weight"):
                parakeet.convert(state, model.config.to_dict(), path, pieces=PIECES)
            config = dict(model.config.to_dict(), model_type="parakeet_encoder")
            with self.assertRaisesRegex(ValueError, "parakeet_encoder"):
                parakeet.convert(model.state_dict(), config, path, pieces=PIECES)


if __name__ == "__main__":
    unittest.main()
