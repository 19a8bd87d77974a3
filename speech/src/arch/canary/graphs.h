#pragma once

// The Canary compute graphs: the encoder, the cross-attention K/V projection, the decoder over several
// tokens, the windowed one-token step and the batched step. Every builder adds metadata to the given
// context; a failed build leaves the record without its graph.

#include "arch/canary/hparams.h"
#include "arch/canary/weights.h"
#include "arch/moonshine/moonshine.h"
#include "blocks/encdec_decoder.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::canary {

// Self-attention positions, cross frames and batch of a session, in the layout the graphs read.
using moonshine::KvCache;

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_emb_in = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_mid_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    int32_t block_mid_index = -1;
    int32_t block_last_index = -1;
    ggml_tensor * native_out = nullptr;
    ggml_tensor * final_out = nullptr;
    ggml_cgraph * graph = nullptr;
};

using CrossKvGraph = encdec::CrossKvGraph;
using StepGraph = encdec::StepGraph;
using BatchedStepGraph = encdec::BatchedStepGraph;

// Sub-layer outputs of the layers a dump writes (the first, the middle and the last).
struct DecoderDumps {
    int32_t layer = -1;
    ggml_tensor * self_attn = nullptr;
    ggml_tensor * cross_attn = nullptr;
    ggml_tensor * ffn = nullptr;
};

struct DecoderGraph : encdec::DecoderGraph {
    std::vector<DecoderDumps> dumps;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames,
                                 int32_t precision, bool flash, const char * backend_name);

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                  const KvCache & kv, int t_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int t_max, int batch);

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Weights & w, const HParams & hp,
                                    const KvCache & kv, int n_tokens, int n_past, int t_enc, bool argmax,
                                    bool flash);

// Queries of `x` [D, n] over layer `layer`'s T_enc cached frames, through the output projection.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const KvCache & kv, ggml_tensor * q_w,
                              ggml_tensor * q_b, ggml_tensor * o_w, ggml_tensor * o_b, int n_heads, int d,
                              int layer, int t_enc, bool flash);

StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int n_kv, int t_enc, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int n_kv, int t_max, int batch, bool flash);

// F32 for kv_type 1, F16 otherwise; `batch` below 2 makes a single-sequence cache.
bool kv_cache_init(KvCache & kv, ggml_backend_t backend, int n_ctx, int t_enc, int d_model, int layers,
                   ggml_type type);
bool kv_cache_init_batched(KvCache & kv, ggml_backend_t backend, int n_ctx, int t_enc, int d_model,
                           int layers, ggml_type type, int batch);

} // namespace murmex::canary
