"""Round trip of the GigaAM converter: the gigaam package's modules with random weights in, our GGUF out,
read back.

    tools/reference/.venv/bin/python tools/convert/test_gigaam.py

Checks the names, values and layouts of the renamed tensors, the summed LSTM biases, the keys, the front
end taken from the checkpoint's MelSpectrogram buffers (equal to torchaudio's own window and filterbank),
and the refusal of the package's 2-D subsampling, of a batch norm in the convolution module, of missing or
misshapen front end buffers and of a decoding without characters. The library's
side (loading the converted files, matching the package's outputs) is speech/src/arch/gigaam/tests.
"""

import importlib.util
import os
import sys
import tempfile
import unittest

import gguf
import numpy as np
import torch
import torchaudio

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# This folder's gigaam.py would hide the package of that name.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != HERE]


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The reference script imports the package first, then our converter under another name.
ref = load("gigaam_reference", os.path.join(ROOT, "tools", "reference", "gigaam_reference.py"))
converter = ref.converter


def tensors(path):
    reader = gguf.GGUFReader(path)
    out = {t.name: np.array(t.data) for t in reader.tensors}
    keys = {f.name: f for f in reader.fields.values()}
    return out, keys


def value(field):
    return field.contents()


class ConvertTest(unittest.TestCase):
    def convert(self, kind, n_layers=2, state=None):
        m = ref.randomise(ref.Asr(n_layers, kind), 3)
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "m.gguf")
        _, window, fb = ref.frontend(np.zeros(960, dtype=np.float32), 64, 48, 16, 16)
        converter.convert(state or m.state_dict(), m.cfg(n_layers, kind), path, ref.VOCAB, window.numpy(), fb.numpy())
        return m, *tensors(path)

    def test_transducer_tensors_and_keys(self):
        m, t, keys = self.convert("rnnt")
        sd = m.state_dict()
        np.testing.assert_array_equal(t["enc.pre_encode.conv.0.weight"], sd["encoder.pre_encode.conv.0.weight"])
        np.testing.assert_array_equal(t["enc.blocks.1.conv.ln.weight"], sd["encoder.layers.1.conv.batch_norm.weight"])
        np.testing.assert_array_equal(t["enc.blocks.0.attn.linear_q.weight"],
                                      sd["encoder.layers.0.self_attn.linear_q.weight"])
        np.testing.assert_array_equal(t["pred.lstm.0.Wx"], sd["head.decoder.lstm.weight_ih_l0"])
        np.testing.assert_array_equal(t["pred.lstm.0.Wh"], sd["head.decoder.lstm.weight_hh_l0"])
        np.testing.assert_allclose(t["pred.lstm.0.bias"],
                                   (sd["head.decoder.lstm.bias_ih_l0"] + sd["head.decoder.lstm.bias_hh_l0"]).numpy())
        np.testing.assert_array_equal(t["joint.out.weight"], sd["head.joint.joint_net.1.weight"])
        self.assertEqual(t["frontend.mel_filterbank"].shape, (16, 33))
        self.assertEqual(value(keys["stt.gigaam.head_kind"]), "rnnt")
        self.assertEqual(value(keys["stt.gigaam.encoder.d_ff"]), 64)
        self.assertEqual(value(keys["stt.gigaam.encoder.subs_kernel_size"]), 5)
        self.assertEqual(value(keys["stt.gigaam.joint.num_classes"]), 13)
        self.assertEqual(value(keys["tokenizer.ggml.model"]), "char")

    def test_ctc_head_stays_a_convolution(self):
        m, t, keys = self.convert("ctc", 3)
        np.testing.assert_array_equal(t["head.ctc.weight"], m.state_dict()["head.decoder_layers.0.weight"])
        self.assertEqual(t["head.ctc.weight"].shape, (13, 32, 1))
        self.assertEqual(value(keys["stt.gigaam.head.num_classes"]), 13)
        self.assertNotIn("pred.embed.weight", t)

    def test_refused_checkpoints(self):
        m = ref.randomise(ref.Asr(2, "rnnt"), 3)
        state = dict(m.state_dict())
        batch_norm = dict(state, **{"encoder.layers.0.conv.batch_norm.running_mean": torch.zeros(32)})
        two_d = dict(state, **{"encoder.pre_encode.out.weight": torch.zeros(32, 32)})
        unknown = dict(state, **{"encoder.extra.weight": torch.zeros(1)})
        for name, bad in (("batch norm", batch_norm), ("2-D subsampling", two_d), ("unknown", unknown)):
            with self.subTest(name), self.assertRaises(ValueError):
                self.convert("rnnt", state=bad)

    def test_front_end_is_the_checkpoints_own(self):
        pre = dict(sample_rate=16000, features=16, n_fft=64, win_length=48, hop_length=16)
        buffers = {f"preprocessor.{k}": v for k, v in ref.v3_extractor(pre).state_dict().items()}
        window, fb = converter.frontend_of(buffers, pre)
        np.testing.assert_array_equal(window, torch.hann_window(48).numpy())
        np.testing.assert_array_equal(fb, torchaudio.functional.melscale_fbanks(33, 0.0, 8000.0, 16, 16000).T.numpy())
        no_filterbank = {converter.WINDOW: buffers[converter.WINDOW]}
        short_window = dict(buffers, **{converter.WINDOW: torch.ones(40)})
        for name, state, sizes in (("no filterbank", no_filterbank, pre), ("short window", short_window, pre),
                                   ("other bands", buffers, dict(pre, features=8))):
            with self.subTest(name), self.assertRaises(ValueError):
                converter.frontend_of(state, sizes)
        with self.assertRaises(ValueError):
            converter.vocabulary_of({"decoding": {"model_path": "tokenizer.model"}})


if __name__ == "__main__":
    unittest.main()
