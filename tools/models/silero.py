"""Silero VAD (versions 5 and 6): the 16 kHz branch of the ONNX export to the family's GGUF tensors and keys."""

import numpy as np

import gguf_writer as g
from onnx_graph import Graph, attribute

# Streaming facts of the 16 kHz network that live in its caller, not in the graph.
SAMPLE_RATE = 16000
FRAME_SAMPLES = 512
CONTEXT_SAMPLES = 64


def _sixteen_khz_branch(graph):
    """Name prefix of the constants that belong to the branch taken when sr == 16000."""
    for node in graph.nodes("If"):
        cond = graph.producer.get(node.input[0])
        if cond is None or cond.op_type != "Equal":
            continue
        rate = [graph.value(i) for i in cond.input if graph.is_constant(i)]
        if len(rate) == 1 and int(rate[0]) == SAMPLE_RATE:
            return "%s_then_branch__Inline_0__" % node.name
    raise ValueError("the model has no 16 kHz branch")


def _branch_nodes(graph, prefix, op_type):
    return [n for n in graph.nodes(op_type) if n.name.startswith(prefix)]


def _reflect_pad(graph, prefix):
    pads = [graph.value(n.input[1]) for n in _branch_nodes(graph, prefix, "Pad")
            if attribute(n, "mode") == b"reflect"]
    if len(pads) != 1 or pads[0] is None:
        raise ValueError("expected one reflection pad of constant size in the 16 kHz branch")
    # ONNX lists the pads as all begins, then all ends; the network pads the end of the time axis only.
    pads = [int(v) for v in pads[0]]
    if any(pads[:-1]):
        raise ValueError("the reflection pad is not at the end of the time axis only")
    return pads[-1]


def convert(path, variant, version):
    graph = Graph(path)
    prefix = _sixteen_khz_branch(graph)

    def const(name):
        if prefix + name not in graph.constants:
            raise ValueError("%s has no tensor %s in its 16 kHz branch" % (path, name))
        return graph.constants[prefix + name].astype(np.float32)

    convs = _branch_nodes(graph, prefix, "Conv")
    stft = convs[0]
    stages = [c for c in convs[1:] if attribute(c, "kernel_shape") == [3]]
    if len(stages) != 4:
        raise ValueError("expected four encoder stages, found %d" % len(stages))
    n_fft = int(attribute(stft, "kernel_shape")[0])
    hop = int(attribute(stft, "strides")[0])
    basis = graph.value(stft.input[1]).astype(np.float32)[:, 0, :]  # [2 * n_freq, n_fft]
    weights = [graph.value(c.input[1]).astype(np.float32) for c in stages]  # [out, in, 3]
    biases = [graph.value(c.input[2]).astype(np.float32) for c in stages]
    channels = [weights[0].shape[1]] + [w.shape[0] for w in weights]
    strides = [int(attribute(c, "strides")[0]) for c in stages]
    weight_hh = const("decoder.rnn.weight_hh")
    hidden = weight_hh.shape[1]

    tensors = [("frontend.stft_basis", basis, "vector")]
    for i in range(4):
        tensors += [("enc.%d.conv.weight" % i, weights[i], "vector"),
                    ("enc.%d.conv.bias" % i, biases[i], "vector")]
    # The raw LSTM tensors keep PyTorch's gate order: input, forget, cell, output.
    tensors += [
        ("lstm.weight_ih", const("decoder.rnn.weight_ih"), "vector"),
        ("lstm.weight_hh", weight_hh, "vector"),
        ("lstm.bias_ih", const("decoder.rnn.bias_ih"), "vector"),
        ("lstm.bias_hh", const("decoder.rnn.bias_hh"), "vector"),
        ("head.weight", const("decoder.decoder.2.weight").reshape(-1), "vector"),
        ("head.bias", const("decoder.decoder.2.bias").reshape(-1), "vector"),
    ]
    metadata = {
        "general.architecture": g.string("silero_vad"),
        "general.name": g.string("Silero VAD v%s" % version),
        "general.version": g.string(version),
        "general.license": g.string("MIT"),
        "stt.variant": g.string(variant),
        "stt.frontend.sample_rate": g.u32(SAMPLE_RATE),
        "stt.frontend.n_fft": g.u32(n_fft),
        "stt.frontend.hop_length": g.u32(hop),
        "stt.vad.frame_samples": g.u32(FRAME_SAMPLES),
        "stt.silero_vad.context_samples": g.u32(CONTEXT_SAMPLES),
        "stt.silero_vad.reflect_pad": g.u32(_reflect_pad(graph, prefix)),
        "stt.silero_vad.encoder_channels": g.array(g.INT32, channels),
        "stt.silero_vad.encoder_strides": g.array(g.INT32, strides),
        "stt.silero_vad.lstm_hidden": g.u32(hidden),
    }
    return metadata, tensors
