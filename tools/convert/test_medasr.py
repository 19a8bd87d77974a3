"""Round trip of the MedASR converter: a random LasrForCTC in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_medasr.py

Checks that every source tensor lands under its name with its values and layout, the keys carry the
config, the front-end tensors are the extractor's, and biases or unknown tensors are refused. The
library's side (loading the converted file, matching the transformers outputs) is
speech/src/arch/medasr/tests.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
from transformers import LasrCTCConfig, LasrFeatureExtractor, LasrForCTC

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import medasr  # noqa: E402

ENCODER = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64, conv_kernel_size=4,
               subsampling_conv_kernel_size=3, subsampling_conv_channels=16, num_mel_bins=16)
PIECES = ["<pad>", "</s>", "<unk>", "\u2581"] + [f"p{i}" for i in range(4, 12)]


def model(**encoder):
    torch.manual_seed(3)
    return LasrForCTC(LasrCTCConfig(encoder_config=dict(ENCODER, **encoder), vocab_size=12)).eval()


def write(m, path, weight_type="f32"):
    filters = LasrFeatureExtractor(feature_size=16).mel_filters.numpy()
    medasr.convert(m.state_dict(), m.config.to_dict(), path, PIECES, filters, weight_type)
    return filters


class ConvertTest(unittest.TestCase):
    def test_round_trip(self):
        m = model()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.gguf")
            filters = write(m, path)
            r = gguf.GGUFReader(path)
            tensors = {t.name: t for t in r.tensors}
            state = m.state_dict()
            for src, dst in [("encoder.layers.1.self_attn.q_proj.weight", "enc.blocks.1.attn_q.weight"),
                             ("encoder.layers.0.conv.depthwise_conv.weight", "enc.blocks.0.conv_depthwise.weight"),
                             ("encoder.layers.0.conv.norm.running_var", "enc.blocks.0.conv_bn.running_var"),
                             ("encoder.subsampler.conv_1.weight", "enc.subsampling.conv_1.weight"),
                             ("ctc_head.weight", "ctc.proj.weight")]:
                want = state[src].numpy()
                got = np.asarray(tensors[dst].data).reshape(want.shape)
                np.testing.assert_array_equal(got, want, err_msg=dst)
            self.assertEqual(list(tensors["ctc.proj.weight"].shape), [1, 32, 12])
            self.assertEqual(list(tensors["frontend.mel_filterbank"].shape), [16, 257])
            np.testing.assert_allclose(np.asarray(tensors["frontend.mel_filterbank"].data).reshape(filters.shape),
                                       filters, rtol=1e-6)
            window = np.asarray(tensors["frontend.window"].data)
            np.testing.assert_allclose(window, torch.hann_window(400, periodic=False, dtype=torch.float64).numpy(),
                                       atol=1e-7)
            fields = r.fields
            value = lambda k: fields[k].parts[fields[k].data[0]][0]  # noqa: E731
            self.assertEqual(value("stt.medasr.encoder.conv_kernel"), 4)
            self.assertAlmostEqual(value("stt.medasr.encoder.ff_residual_w0"), 1.5)
            self.assertEqual(value("stt.medasr.ctc.blank_id"), 0)
            self.assertNotIn("enc.blocks.0.conv_bn.num_batches_tracked", tensors)

    def test_q8_0_keeps_the_head_a_convolution_and_the_front_end_f32(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.gguf")
            write(model(), path, "q8_0")
            tensors = {t.name: t for t in gguf.GGUFReader(path).tensors}
            self.assertEqual(tensors["ctc.proj.weight"].tensor_type, gguf.GGMLQuantizationType.F16)
            self.assertEqual(tensors["enc.blocks.0.ff1_up.weight"].tensor_type, gguf.GGMLQuantizationType.Q8_0)
            # The front end reads its filterbank and window only in F32.
            for name in ("frontend.mel_filterbank", "frontend.window"):
                self.assertEqual(tensors[name].tensor_type, gguf.GGMLQuantizationType.F32, name)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.gguf")
            for encoder in (dict(attention_bias=True), dict(convolution_bias=True)):
                with self.assertRaisesRegex(ValueError, "biases"):
                    write(model(**encoder), path)
            m = model()
            state = dict(m.state_dict(), **{"encoder.extra.weight": torch.zeros(2)})
            with self.assertRaisesRegex(ValueError, "does not know"):
                medasr.convert(state, m.config.to_dict(), path, PIECES, np.zeros((257, 16)))
            with self.assertRaisesRegex(ValueError, "pieces"):
                medasr.convert(m.state_dict(), m.config.to_dict(), path, PIECES[:5], np.zeros((257, 16)))


if __name__ == "__main__":
    torch.set_num_threads(2)
    unittest.main()
