"""Round trip of the SenseVoice converter: the reference's random state dict in, our GGUF out, read back.

    tools/reference/.venv/bin/python tools/convert/test_sensevoice.py

Checks that q, k and v are joined in that order, the memory-block kernel keeps its [K, 1, d] layout,
the keys carry the geometry, and faults (an unknown tensor, an even kernel, a special row past the
prefix table) are refused. speech/src/arch/sensevoice/tests loads the converted file.
"""

import os
import sys
import tempfile
import unittest

import gguf
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
import sensevoice  # noqa: E402
import sensevoice_reference as ref  # noqa: E402


def config():
    n = ref.D_IN
    return dict(ref.CONFIG, cmvn_shift=[0.0] * n, cmvn_scale=[1.0] * n)


class ConvertTest(unittest.TestCase):
    def convert(self, state, cfg, weight_type="f32"):
        path = os.path.join(self.tmp.name, f"m_{weight_type}.gguf")
        sensevoice.convert(state, cfg, ref.PIECES, path, weight_type)
        return gguf.GGUFReader(path)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.state = ref.model_state()

    def tearDown(self):
        self.tmp.cleanup()

    def test_tensors_and_keys(self):
        r = self.convert(self.state, config())
        tensors = {t.name: t for t in r.tensors}
        qkv = np.asarray(tensors["enc.encoders.1.attn.qkv.weight"].data)
        parts = [self.state[f"encoder.encoders.1.self_attn.linear_{p}.weight"].numpy() for p in "qkv"]
        np.testing.assert_array_equal(qkv, np.concatenate(parts).astype(np.float32))
        fsmn = tensors["enc.tp_encoders.1.attn.fsmn.weight"]
        self.assertEqual(list(fsmn.shape), [ref.CONFIG["kernel_size"], 1, ref.CONFIG["d_model"]])
        self.assertEqual(list(tensors["enc.embed.weight"].shape), [ref.D_IN, 16])
        fields = r.fields
        self.assertEqual(int(fields["stt.sensevoice.encoder.d_input"].parts[-1][0]), ref.D_IN)
        self.assertEqual(int(fields["stt.sensevoice.special.woitn"].parts[-1][0]), 15)
        self.assertEqual(int(fields["stt.frontend.n_fft"].parts[-1][0]), 512)

    def test_quantised_types_keep_vectors_f32(self):
        r = self.convert(self.state, config(), "q8_0")
        types = {t.name: t.tensor_type for t in r.tensors}
        self.assertEqual(types["enc.encoders.0.attn.qkv.weight"], gguf.GGMLQuantizationType.Q8_0)
        self.assertEqual(types["enc.encoders.0.attn.fsmn.weight"], gguf.GGMLQuantizationType.F16)
        self.assertEqual(types["enc.embed.weight"], gguf.GGMLQuantizationType.F32)

    def test_faults_are_refused(self):
        cases = [
            ("unknown tensor", dict(self.state, **{"encoder.extra.weight": self.state["ctc.ctc_lo.bias"]}), config()),
            ("even kernel", self.state, dict(config(), kernel_size=4)),
            ("special row", self.state, dict(config(), special={"woitn": 16})),
        ]
        for what, state, cfg in cases:
            with self.subTest(what), self.assertRaises(ValueError):
                self.convert(state, cfg)


if __name__ == "__main__":
    unittest.main()
