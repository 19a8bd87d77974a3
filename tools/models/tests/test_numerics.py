"""The converted weights, run in numpy the way the library's graphs use them, against onnxruntime running
the original ONNX files on the same espeak-ng speech."""

import unittest
import wave

import numpy as np

import support
from gguf_reader import GgufReader
from numpy_networks import Moonshine, silero_probabilities


def read_samples(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float64) / 32768.0


class SileroWeights(unittest.TestCase):
    def test_give_the_probabilities_of_the_onnx_model(self):
        with support.TemporaryFolder() as folder:
            wav = support.speak(folder, silence=0.5)
            samples = read_samples(wav)
            for version, onnx in (("v6.2", "silero_vad_v6.onnx"), ("v5.1.2", "silero_vad_v5.onnx")):
                with self.subTest(version=version):
                    expected = support.run_reference("silero", support.onnx_path("silero-vad", onnx), wav)
                    model = GgufReader(support.gguf_path("silero-vad-%s-F32.gguf" % version))
                    got = silero_probabilities(model, samples)
                    self.assertEqual(len(got), len(expected))
                    np.testing.assert_allclose(got, expected, atol=1e-4)


class MoonshineWeights(unittest.TestCase):
    def test_decode_the_tokens_of_the_onnx_model(self):
        with support.TemporaryFolder() as folder:
            wav = support.speak(folder)
            samples = read_samples(wav)
            for model_id in ("moonshine-tiny", "moonshine-base"):
                with self.subTest(model=model_id):
                    expected = support.run_reference("moonshine", support.onnx_path(model_id),
                                                     support.vocabulary_path(), wav)
                    model = Moonshine(GgufReader(support.gguf_path("%s-F32.gguf" % model_id)))
                    self.assertEqual(model.transcribe(samples), expected["tokens"])


if __name__ == "__main__":
    unittest.main()
