"""Moonshine: the encoder and merged-decoder ONNX exports to the family's GGUF tensors and keys."""

import re

import numpy as np

import gguf_writer as g
from onnx_graph import Graph, attribute

# Facts of the English Moonshine checkpoints that the ONNX graphs do not carry.
MAX_POSITION_EMBEDDINGS = 194
BOS_ID, EOS_ID, DECODER_START_ID = 1, 2, 1
PAD_ID = EOS_ID  # the vocabulary has no padding piece; end-of-stream stands in

_ENCODER_MATMUL = re.compile(r"^/layers\.(\d+)/(self_attn/(?:q_proj|k_proj|v_proj|o_proj|dense)|mlp/fc[12])/")
_DECODER_MATMUL = re.compile(
    r"^/model/decoder/layers\.(\d+)/((?:self_attn|encoder_attn)/(?:q_proj|k_proj|v_proj|o_proj|dense)"
    r"|mlp/(?:up_proj|down_proj|fc1|fc2))/")

_ROLE_NAMES = {
    "q_proj": "q", "k_proj": "k", "v_proj": "v", "o_proj": "out", "dense": "out",
    "fc1": "fc1", "up_proj": "fc1", "fc2": "fc2", "down_proj": "fc2",
}
_GROUPS = {"self_attn": "self_attn", "encoder_attn": "cross_attn", "mlp": "ffn"}


def _matmul_weight(graph, node):
    """The float weight [in, out] of a MatMul or of a MatMulInteger with a constant right operand."""
    if node.op_type == "MatMul":
        weight = graph.value(node.input[1])
        if weight is None:
            raise ValueError("%s: right operand is not a constant" % node.name)
        return weight.astype(np.float32)
    q = graph.value(node.input[1])
    zero = graph.value(node.input[3]) if len(node.input) > 3 and node.input[3] else np.zeros((), q.dtype)
    return ((q.astype(np.int32) - zero.astype(np.int32)).astype(np.float32) *
            _matmul_integer_scale(graph, node)).astype(np.float32)


def _matmul_integer_scale(graph, node):
    # The integer product is cast to float and multiplied by (activation scale * weight scale).
    for cast in graph.consumers.get(node.output[0], []):
        for mul in graph.consumers.get(cast.output[0], []):
            if mul.op_type != "Mul":
                continue
            for other in mul.input:
                scales = graph.producer.get(other)
                if other == cast.output[0] or scales is None or scales.op_type != "Mul":
                    continue
                constants = [graph.value(i) for i in scales.input if graph.is_constant(i)]
                if len(constants) == 1:
                    return constants[0].astype(np.float32)
    raise ValueError("%s: cannot find the weight scale" % node.name)


def _projections(graph, pattern, prefix):
    """Every quantised projection of the layers, keyed by its GGUF name ([out, in] arrays)."""
    found = {}
    for node in graph.nodes():
        m = pattern.match(node.name)
        if not m or node.op_type not in ("MatMul", "MatMulInteger"):
            continue
        group, role = m.group(2).split("/")
        name = "%s.blocks.%s.%s.%s.weight" % (prefix, m.group(1), _GROUPS[group], _ROLE_NAMES[role])
        weight = _matmul_weight(graph, node).T
        # The merged decoder holds two branches that share their weights.
        if name in found and not np.array_equal(found[name], weight):
            raise ValueError("%s: the decoder branches disagree" % name)
        found[name] = np.ascontiguousarray(weight)
    return found


def _named(graph, name):
    for candidate in (name, name + "_merged_0"):
        if candidate in graph.constants:
            return graph.constants[candidate].astype(np.float32).reshape(-1)
    raise ValueError("%s has no tensor %s" % (graph.path, name))


def _layer_count(names, prefix):
    return len({int(n.split(".")[2]) for n in names if n.startswith(prefix + ".blocks.")})


def _rotary(graph, inv_freq_name, head_dim):
    if inv_freq_name not in graph.constants:
        raise ValueError("%s has no rotary frequencies %s" % (graph.path, inv_freq_name))
    inv_freq = graph.constants[inv_freq_name].reshape(-1).astype(np.float64)
    rotary = 2 * len(inv_freq)
    theta = round(float(inv_freq[1] ** (-rotary / 2.0)))
    factor = round((rotary + 0.5) / head_dim, 2)
    if int(head_dim * np.float32(factor)) & ~1 != rotary:
        raise ValueError("no rotary factor gives %d of %d dimensions" % (rotary, head_dim))
    return factor, theta


def _stem(encoder):
    convs = [encoder.node("/conv%d/Conv" % i) for i in (1, 2, 3)]
    weights = [encoder.value(c.input[1]).astype(np.float32) for c in convs]
    biases = [encoder.value(c.input[2]).astype(np.float32) if len(c.input) > 2 else None for c in convs]
    kernels = [int(attribute(c, "kernel_shape")[0]) for c in convs]
    strides = [int(attribute(c, "strides")[0]) for c in convs]
    return weights, biases, kernels, strides


def convert(encoder_path, decoder_path, vocabulary, variant, name):
    """Returns (metadata, tensors) with tensors as (name, float32 array, kind) in file order."""
    enc, dec = Graph(encoder_path), Graph(decoder_path)
    conv_w, conv_b, kernels, strides = _stem(enc)
    channels = [w.shape[0] for w in conv_w]
    d = channels[0]
    enc_proj = _projections(enc, _ENCODER_MATMUL, "enc")
    dec_proj = _projections(dec, _DECODER_MATMUL, "dec")
    n_enc, n_dec = _layer_count(enc_proj, "enc"), _layer_count(dec_proj, "dec")

    past_key = next(i for i in dec.model.graph.input if i.name == "past_key_values.0.decoder.key")
    n_heads, head_dim = (past_key.type.tensor_type.shape.dim[k].dim_value for k in (1, 3))
    if n_heads * head_dim != d:
        raise ValueError("decoder heads %d x %d do not make d_model %d" % (n_heads, head_dim, d))
    factor, theta = _rotary(enc, "/rotary_emb/Cast_1_output_0", head_dim)
    if _rotary(dec, "/model/decoder/rotary_emb/Cast_1_output_0", head_dim) != (factor, theta):
        raise ValueError("encoder and decoder rotary embeddings differ")

    embedding = dec.value(dec.node("/proj_out/MatMul").input[1]).T  # the head is the tied embedding
    ffn_enc = enc_proj["enc.blocks.0.ffn.fc1.weight"].shape[0]
    ffn_dec = dec_proj["dec.blocks.0.ffn.fc1.weight"].shape[0] // 2
    vocab_size = embedding.shape[0]
    groupnorm_eps = attribute(enc.node("/groupnorm/InstanceNormalization"), "epsilon")

    tensors = [
        ("enc.conv.0.weight", conv_w[0], "conv"),
        ("enc.conv.1.weight", conv_w[1], "conv"),
        ("enc.conv.1.bias", conv_b[1], "vector"),
        ("enc.conv.2.weight", conv_w[2], "conv"),
        ("enc.conv.2.bias", conv_b[2], "vector"),
        ("enc.conv.norm.weight", enc.value(enc.node("/groupnorm/Mul").input[1]).reshape(-1), "vector"),
        ("enc.conv.norm.bias", enc.value(enc.node("/groupnorm/Add").input[1]).reshape(-1), "vector"),
        ("enc.final_norm.weight", _named(enc, "layer_norm.weight"), "vector"),
    ]
    for i in range(n_enc):
        p = "enc.blocks.%d." % i
        tensors += [
            (p + "norm_attn.weight", _named(enc, "layers.%d.input_layernorm.weight" % i), "vector"),
            (p + "norm_ffn.weight", _named(enc, "layers.%d.post_attention_layernorm.weight" % i), "vector"),
        ]
        tensors += [(p + "attn.%s.weight" % r, enc_proj[p + "self_attn.%s.weight" % r], "matrix")
                    for r in ("q", "k", "v", "out")]
        tensors += [
            (p + "ffn.fc1.weight", enc_proj[p + "ffn.fc1.weight"], "matrix"),
            (p + "ffn.fc1.bias", _named(enc, "layers.%d.mlp.fc1.bias" % i), "vector"),
            (p + "ffn.fc2.weight", enc_proj[p + "ffn.fc2.weight"], "matrix"),
            (p + "ffn.fc2.bias", _named(enc, "layers.%d.mlp.fc2.bias" % i), "vector"),
        ]
    tensors += [
        ("dec.token_embd.weight", np.ascontiguousarray(embedding), "matrix"),
        ("dec.final_norm.weight", _named(dec, "model.decoder.norm.weight"), "vector"),
    ]
    for i in range(n_dec):
        p, src = "dec.blocks.%d." % i, "model.decoder.layers.%d." % i
        tensors += [
            (p + "norm_self.weight", _named(dec, src + "input_layernorm.weight"), "vector"),
            (p + "norm_cross.weight", _named(dec, src + "post_attention_layernorm.weight"), "vector"),
            (p + "norm_ffn.weight", _named(dec, src + "final_layernorm.weight"), "vector"),
        ]
        tensors += [(p + "%s.%s.weight" % (grp, r), dec_proj[p + "%s.%s.weight" % (grp, r)], "matrix")
                    for grp in ("self_attn", "cross_attn") for r in ("q", "k", "v", "out")]
        tensors += [
            (p + "ffn.fc1.weight", dec_proj[p + "ffn.fc1.weight"], "matrix"),
            (p + "ffn.fc1.bias", _named(dec, src + "mlp.up_proj.bias"), "vector"),
            (p + "ffn.fc2.weight", dec_proj[p + "ffn.fc2.weight"], "matrix"),
            (p + "ffn.fc2.bias", _named(dec, src + "mlp.down_proj.bias"), "vector"),
        ]

    metadata = {
        "general.architecture": g.string("moonshine"),
        "general.name": g.string(name),
        "general.license": g.string("MIT"),
        "general.languages": g.array(g.STRING, ["en"]),
        "stt.variant": g.string(variant),
        "stt.moonshine.encoder.n_layers": g.u32(n_enc),
        "stt.moonshine.encoder.d_model": g.u32(d),
        "stt.moonshine.encoder.n_heads": g.u32(n_heads),
        "stt.moonshine.encoder.n_kv_heads": g.u32(n_heads),
        "stt.moonshine.encoder.ffn_dim": g.u32(ffn_enc),
        "stt.moonshine.encoder.activation": g.string("gelu"),
        "stt.moonshine.decoder.n_layers": g.u32(n_dec),
        "stt.moonshine.decoder.d_model": g.u32(d),
        "stt.moonshine.decoder.n_heads": g.u32(n_heads),
        "stt.moonshine.decoder.n_kv_heads": g.u32(n_heads),
        "stt.moonshine.decoder.ffn_dim": g.u32(ffn_dec),
        "stt.moonshine.decoder.activation": g.string("silu"),
        "stt.moonshine.decoder.vocab_size": g.u32(vocab_size),
        "stt.moonshine.decoder.max_position_embeddings": g.u32(MAX_POSITION_EMBEDDINGS),
        "stt.moonshine.decoder.tie_word_embeddings": g.boolean(True),
        "stt.moonshine.bos_token_id": g.u32(BOS_ID),
        "stt.moonshine.eos_token_id": g.u32(EOS_ID),
        "stt.moonshine.pad_token_id": g.u32(PAD_ID),
        "stt.moonshine.decoder_start_token_id": g.u32(DECODER_START_ID),
        "stt.moonshine.partial_rotary_factor": g.f32(factor),
        "stt.moonshine.rope_theta": g.f32(theta),
        "stt.moonshine.attention_bias": g.boolean(False),
        "stt.moonshine.conv_stem.channels": g.array(g.UINT32, channels),
        "stt.moonshine.conv_stem.kernel_sizes": g.array(g.UINT32, kernels),
        "stt.moonshine.conv_stem.strides": g.array(g.UINT32, strides),
        "stt.moonshine.conv_stem.groupnorm_num_groups": g.u32(1),
        "stt.moonshine.conv_stem.groupnorm_eps": g.f32(groupnorm_eps),
        "stt.frontend.type": g.string("raw"),
        "stt.frontend.sample_rate": g.u32(16000),
        "stt.capability.lang_detect": g.boolean(False),
        "stt.capability.translate": g.boolean(False),
        "stt.capability.timestamps": g.boolean(False),
    }
    metadata.update(vocabulary.metadata(vocab_size))
    return metadata, tensors
