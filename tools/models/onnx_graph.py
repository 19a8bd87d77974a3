"""Index of an ONNX model across its nested graphs, with constant folding of weight expressions.

Exported models often store a weight as an 8-bit initializer that a few nodes turn back into floats
(Cast, Mul, Add, DequantizeLinear, Transpose). `value()` evaluates such expressions the way the ONNX
operators define them, in 32-bit floats, so the converted weight is the one the model computes with.
"""

import numpy as np
import onnx
from onnx import numpy_helper


class Graph:
    def __init__(self, path):
        self.path = path
        try:
            self.model = onnx.load(path)
        except OSError:
            raise
        except Exception as e:  # the protobuf parser's own error types
            raise ValueError("%s is not a readable ONNX model (%s)" % (path, e)) from e
        self.constants = {}  # tensor name -> numpy array
        self.producer = {}  # tensor name -> node
        self.consumers = {}  # tensor name -> [node]
        self._folded = {}
        self.all_nodes = []
        self._index(self.model.graph)

    def _index(self, graph):
        for init in graph.initializer:
            self.constants[init.name] = numpy_helper.to_array(init)
        for node in graph.node:
            self.all_nodes.append(node)
            for out in node.output:
                self.producer[out] = node
            for inp in node.input:
                self.consumers.setdefault(inp, []).append(node)
            if node.op_type == "Constant":
                for attr in node.attribute:
                    if attr.name == "value":
                        self.constants[node.output[0]] = numpy_helper.to_array(attr.t)
            for attr in node.attribute:
                if attr.type == onnx.AttributeProto.GRAPH:
                    self._index(attr.g)

    def nodes(self, op_type=None):
        return [n for n in self.all_nodes if op_type is None or n.op_type == op_type]

    def node(self, name):
        found = [n for n in self.all_nodes if n.name == name]
        if not found:
            raise ValueError("%s has no node named %s" % (self.path, name))
        return found[0]

    def is_constant(self, name):
        return self.value(name) is not None

    def value(self, name):
        """The numpy value of a tensor that depends on constants only, else None."""
        if name in self.constants:
            return self.constants[name]
        if name in self._folded:
            return self._folded[name]
        node = self.producer.get(name)
        result = None
        if node is not None and node.op_type in _FOLDERS and node.input:
            args = [self.value(i) if i else None for i in node.input]
            if all(a is not None for a, i in zip(args, node.input) if i):
                result = _FOLDERS[node.op_type](node, args)
        self._folded[name] = result
        return result


def attribute(node, name, default=None):
    for attr in node.attribute:
        if attr.name == name:
            return onnx.helper.get_attribute_value(attr)
    return default


def _cast(node, args):
    return args[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[attribute(node, "to")])


def _dequantize(node, args):
    q, scale = args[0], np.asarray(args[1])
    zero = np.asarray(args[2]) if len(args) > 2 and args[2] is not None else np.zeros((), q.dtype)
    if attribute(node, "block_size", 0):
        raise ValueError("%s: blocked DequantizeLinear is not supported" % node.name)
    if scale.ndim == 1:
        # Per-axis: one scale (and zero point) for each index along `axis` of the input.
        axis = attribute(node, "axis", 1)
        axis = axis + q.ndim if axis < 0 else axis
        if not 0 <= axis < q.ndim or q.shape[axis] != scale.size:
            raise ValueError("%s: %d scales do not match axis %d of a %s input" % (node.name, scale.size, axis,
                                                                                list(q.shape)))
        shape = [1] * q.ndim
        shape[axis] = scale.size
        scale = scale.reshape(shape)
        zero = zero.reshape(shape) if zero.ndim == 1 else zero
    return ((q.astype(np.int32) - zero.astype(np.int32)).astype(np.float32) * scale).astype(np.float32)


def _transpose(node, args):
    perm = attribute(node, "perm")
    return np.transpose(args[0], perm) if perm else args[0].T


def _reshape(node, args):
    data, shape = args[0], [int(v) for v in args[1]]
    shape = [data.shape[i] if v == 0 and not attribute(node, "allowzero", 0) else v for i, v in enumerate(shape)]
    return data.reshape(shape)


def _slice(node, args):
    data, starts, ends = args[0], args[1], args[2]
    axes = args[3] if len(args) > 3 and args[3] is not None else range(len(starts))
    steps = args[4] if len(args) > 4 and args[4] is not None else [1] * len(starts)
    index = [slice(None)] * data.ndim
    for start, end, axis, step in zip(starts, ends, axes, steps):
        index[int(axis)] = slice(int(start), int(end), int(step))
    return data[tuple(index)]


def _constant_of_shape(node, args):
    fill = attribute(node, "value")
    fill = numpy_helper.to_array(fill) if fill is not None else np.zeros(1, np.float32)
    return np.full([int(v) for v in args[0]], fill.reshape(-1)[0], fill.dtype)


_FOLDERS = {
    "Reshape": _reshape,
    "Slice": _slice,
    "Concat": lambda node, a: np.concatenate(a, axis=attribute(node, "axis")),
    "ConstantOfShape": _constant_of_shape,
    "Cast": _cast,
    "Mul": lambda node, a: np.multiply(a[0], a[1]),
    "Add": lambda node, a: np.add(a[0], a[1]),
    "Sub": lambda node, a: np.subtract(a[0], a[1]),
    "Transpose": _transpose,
    "DequantizeLinear": _dequantize,
    "Identity": lambda node, a: a[0],
}
