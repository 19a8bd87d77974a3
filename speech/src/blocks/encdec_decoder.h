#pragma once

// The pre-norm transformer decoder of the attention encoder-decoder families: learned absolute positions,
// an embedding layer norm, self-attention over a key-value cache, cross-attention over cached encoder
// projections, a feed-forward of ReLU or SiLU, a final norm and a head with bias. Every builder adds
// metadata to the given context; a failed build leaves the record without its graph.
//
// Cache layout (one-dimensional tensors, layer-major): self keys and values of layer l, sequence b,
// position p start at ((l x batch + b) x n_ctx + p) x D elements; cross keys and values of frame t at
// ((l x batch + b) x n_cross + t) x D.

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::encdec {

// One decoder layer's 26 handles, in binding order.
struct LayerWeights {
    ggml_tensor * norm1_w = nullptr;
    ggml_tensor * norm1_b = nullptr;
    ggml_tensor * self_q_w = nullptr;
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_k_b = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    ggml_tensor * self_o_w = nullptr;
    ggml_tensor * self_o_b = nullptr;
    ggml_tensor * norm2_w = nullptr;
    ggml_tensor * norm2_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_k_b = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_v_b = nullptr;
    ggml_tensor * cross_o_w = nullptr;
    ggml_tensor * cross_o_b = nullptr;
    ggml_tensor * norm3_w = nullptr;
    ggml_tensor * norm3_b = nullptr;
    ggml_tensor * ffn_up_w = nullptr;
    ggml_tensor * ffn_up_b = nullptr;
    ggml_tensor * ffn_down_w = nullptr;
    ggml_tensor * ffn_down_b = nullptr;
};

// Appends each layer's matrices that the CPU back end may keep repacked: the builders read all ten only as
// the first operand of a product with F32 input, but the token steps' F16 ones stay plain.
void append_product_weights(const std::vector<LayerWeights> & layers, std::vector<ggml_tensor *> & out);

// What a family hands to the builders: its tensors and geometry (nothing is owned here).
struct Decoder {
    ggml_tensor * token_embed = nullptr; // [D, V]
    ggml_tensor * pos_enc = nullptr;     // [D, positions]
    ggml_tensor * embed_norm_w = nullptr;
    ggml_tensor * embed_norm_b = nullptr;
    const std::vector<LayerWeights> * layers = nullptr;
    ggml_tensor * norm_w = nullptr;
    ggml_tensor * norm_b = nullptr;
    ggml_tensor * head_w = nullptr; // [D, V]
    ggml_tensor * head_b = nullptr;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    bool relu = true;        // else SiLU
    bool log_softmax = true; // logits of the multi-token form without arg-max
};

struct Cache {
    ggml_tensor * self_k = nullptr;
    ggml_tensor * self_v = nullptr;
    ggml_tensor * cross_k = nullptr;
    ggml_tensor * cross_v = nullptr;
    int32_t n_ctx = 0;
    int32_t n_cross = 0;
    int32_t batch = 1;
};

struct CrossKvGraph {
    ggml_tensor * encoder_out = nullptr;
    ggml_cgraph * graph = nullptr;
};

// Sub-layer outputs of one layer (before their residual adds) and the layer's output.
struct LayerOutputs {
    ggml_tensor * self_attn = nullptr;
    ggml_tensor * cross_attn = nullptr;
    ggml_tensor * ffn = nullptr;
    ggml_tensor * out = nullptr;
};

struct DecoderGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * causal_mask = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_norm = nullptr;
    std::vector<LayerOutputs> layers;
    ggml_tensor * before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct StepGraph {
    ggml_tensor * token_id = nullptr;
    ggml_tensor * pos_id = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * argmax = nullptr;
    int32_t n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * self_mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * argmax = nullptr;
    int32_t n_kv = 0;
    int32_t t_max = 0;
    int32_t batch = 0;
    ggml_cgraph * graph = nullptr;
};

// The builders log with `label` ("canary", "cohere") as the first word of their messages.
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Decoder & dec, const Cache & kv, int t_enc,
                                  const char * label);
// Quiet on bad arguments: the batch run reports them itself.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Decoder & dec, const Cache & kv,
                                          int t_max, int batch);

// n tokens at positions n_past .. n_past + n - 1; with `argmax` the last row's arg-max is the output.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Decoder & dec, const Cache & kv, int n_tokens,
                                    int n_past, int t_enc, bool argmax, bool flash, const char * label);

// Queries of `x` [D, n] over layer `layer`'s T_enc cached frames, through the output projection.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const Cache & kv, ggml_tensor * q_w,
                              ggml_tensor * q_b, ggml_tensor * o_w, ggml_tensor * o_b, int n_heads, int d,
                              int layer, int t_enc, bool flash);

// One token over a fixed window of n_kv cache rows; the row to write comes in "step.kv_idx".
StepGraph build_step_graph(ggml_context * ctx, const Decoder & dec, const Cache & kv, int n_kv, int t_enc,
                           bool flash, const char * label);
// One token per sequence; flash attention only.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Decoder & dec, const Cache & kv, int n_kv,
                                          int t_max, int batch, bool flash, const char * label);

} // namespace murmex::encdec
