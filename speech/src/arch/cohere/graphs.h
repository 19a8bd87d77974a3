#pragma once

// The Cohere compute graphs: the conformer encoder with its projection to the decoder width, and the
// shared encoder-decoder transformer graphs (cross-attention K/V, prompt and rebuilt steps, the fixed
// step and the batched step) with the embedding as the head.

#include "arch/cohere/hparams.h"
#include "arch/cohere/weights.h"
#include "arch/moonshine/moonshine.h"
#include "blocks/encdec_decoder.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::cohere {

// Self-attention positions, cross frames and batch of a session, in the layout the graphs read.
using moonshine::KvCache;

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_in = nullptr;
    ggml_tensor * output = nullptr; // the projected encoder output, H x T
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_mid_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    int32_t block_mid_index = -1;
    int32_t block_last_index = -1;
    ggml_tensor * final = nullptr;
    ggml_tensor * proj_out = nullptr;
    ggml_cgraph * graph = nullptr;
};

using CrossKvGraph = encdec::CrossKvGraph;
using DecoderGraph = encdec::DecoderGraph;
using StepGraph = encdec::StepGraph;
using BatchedStepGraph = encdec::BatchedStepGraph;

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_frames,
                                 int32_t precision, bool flash, const char * backend_name);

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                  const KvCache & kv, int t_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int t_max, int batch);

// Every layer's output is named "dec.block.%d.out".
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Weights & w, const HParams & hp,
                                    const KvCache & kv, int n_tokens, int n_past, int t_enc, bool argmax,
                                    bool flash);

StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int n_kv, int t_enc, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int n_kv, int t_max, int batch, bool flash);

// F32 or F16; `batch` below 2 makes a single-sequence cache.
bool kv_cache_init(KvCache & kv, ggml_backend_t backend, int n_ctx, int t_enc, int hidden, int layers,
                   ggml_type type);
bool kv_cache_init_batched(KvCache & kv, ggml_backend_t backend, int n_ctx, int t_enc, int hidden, int layers,
                           int batch, ggml_type type);
void kv_cache_free(KvCache & kv);

} // namespace murmex::cohere
