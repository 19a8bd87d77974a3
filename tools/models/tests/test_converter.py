"""The converter's own pieces: Q8_0 blocks as ggml lays them out, and refusal of unusable input."""

import os
import subprocess
import sys
import unittest

import numpy as np

import support

sys.path.insert(0, support.TOOLS)
import gguf_writer  # noqa: E402


class Q8_0Blocks(unittest.TestCase):
    def test_scale_is_max_over_127_and_halves_round_away_from_zero(self):
        values = np.zeros(32, np.float32)
        values[:6] = [127.0, 63.5, -63.5, 0.5, -0.5, 1.49]
        block = gguf_writer.quantize_q8_0(values)
        self.assertEqual(len(block), 34)
        self.assertEqual(np.frombuffer(block[:2], "<f2")[0], 1.0)
        self.assertEqual(list(np.frombuffer(block[2:8], np.int8)), [127, 64, -64, 1, -1, 1])

    def test_an_all_zero_block_has_scale_zero(self):
        block = gguf_writer.quantize_q8_0(np.zeros(32, np.float32))
        self.assertEqual(block, bytes(34))

    def test_rows_must_fill_whole_blocks(self):
        with self.assertRaises(ValueError):
            gguf_writer.encode_tensor(np.zeros((2, 48), np.float32), gguf_writer.GGML_Q8_0)


class BadInput(unittest.TestCase):
    def convert(self, *args):
        return subprocess.run([sys.executable, os.path.join(support.TOOLS, "convert.py"), *args],
                              capture_output=True, text=True, timeout=120)

    def test_a_file_that_is_not_onnx_is_refused_and_nothing_is_written(self):
        with support.TemporaryFolder() as folder:
            bogus = os.path.join(folder, "model.onnx")
            with open(bogus, "w") as f:
                f.write("not a model")
            out = os.path.join(folder, "out")
            result = self.convert("silero", bogus, out, "--id", "x", "--version", "1")
            self.assertEqual(result.returncode, 1)
            self.assertIn("is not a readable ONNX model", result.stderr)
            self.assertFalse(os.path.exists(out))

    def test_a_model_of_another_family_is_refused(self):
        encoder = support.onnx_path("moonshine-tiny", "encoder_model.onnx")
        with support.TemporaryFolder() as folder:
            result = self.convert("silero", encoder, folder, "--id", "x", "--version", "1")
            self.assertEqual(result.returncode, 1)
            self.assertIn("no 16 kHz branch", result.stderr)
            self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()
