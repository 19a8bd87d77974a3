"""The converter's own pieces: Q8_0 blocks as ggml lays them out, and refusal of unusable input."""

import json
import os
import subprocess
import sys
import unittest

import numpy as np
import onnx

import support

sys.path.insert(0, support.TOOLS)
import gguf_writer  # noqa: E402
import onnx_graph  # noqa: E402

# Evaluates every output of a model without inputs with onnxruntime, printed as JSON.
_ORT_OUTPUTS = """
import ort from 'onnxruntime-node';
const session = await ort.InferenceSession.create(process.argv[1]);
const out = await session.run({});
process.stdout.write(JSON.stringify(Object.fromEntries(
    Object.entries(out).map(([name, t]) => [name, Array.from(t.data)]))));
"""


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


class DequantizeLinear(unittest.TestCase):
    """Folded weights against onnxruntime's own DequantizeLinear on the same constants."""

    def test_per_tensor_and_per_axis_scales_match_onnxruntime(self):
        from onnx import TensorProto, helper, numpy_helper
        rng = np.random.default_rng(5)
        cases = [  # (name, quantised shape, integer type, axis or None, scales per axis or 0 for one scale)
            ("tensor_int8", (3, 4), np.int8, None, 0),
            ("axis0_int8", (3, 4), np.int8, 0, 3),
            ("default_axis_uint8", (2, 3, 4), np.uint8, None, 3),
            ("last_axis_uint8", (2, 3, 4), np.uint8, -1, 4),
        ]
        nodes, initializers, outputs = [], [], []
        for name, shape, dtype, axis, per_axis in cases:
            info = np.iinfo(dtype)
            q = rng.integers(info.min, info.max + 1, shape).astype(dtype)
            scale = rng.uniform(0.01, 0.5, per_axis or ()).astype(np.float32)
            zero = rng.integers(info.min // 4, info.max // 4 + 1, per_axis or ()).astype(dtype)
            for suffix, value in (("q", q), ("scale", scale), ("zero", zero)):
                initializers.append(numpy_helper.from_array(value, "%s.%s" % (name, suffix)))
            attributes = {} if axis is None else {"axis": axis}
            nodes.append(helper.make_node("DequantizeLinear", [name + ".q", name + ".scale", name + ".zero"],
                                          [name], name=name, **attributes))
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(shape)))
        graph = helper.make_graph(nodes, "dequantize", [], outputs, initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        with support.TemporaryFolder() as folder:
            path = os.path.join(folder, "dequantize.onnx")
            onnx.save(model, path)
            result = subprocess.run(["node", "--input-type=module", "-e", _ORT_OUTPUTS, path], cwd=support.TOOLS,
                                    capture_output=True, text=True, timeout=120, check=True)
            expected = json.loads(result.stdout)
            folded = onnx_graph.Graph(path)
            for name, shape, _, _, _ in cases:
                with self.subTest(case=name):
                    got = folded.value(name)
                    self.assertEqual(got.shape, shape)
                    np.testing.assert_array_equal(got.reshape(-1), np.array(expected[name], np.float32))

    def test_scales_that_fit_no_axis_are_refused(self):
        from onnx import helper
        node = helper.make_node("DequantizeLinear", ["q", "s"], ["y"], name="odd", axis=0)
        with self.assertRaisesRegex(ValueError, "odd: 4 scales do not match axis 0"):
            onnx_graph._dequantize(node, [np.zeros((3, 4), np.int8), np.ones(4, np.float32)])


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
