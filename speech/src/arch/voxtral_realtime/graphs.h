#pragma once

// The Voxtral realtime compute graphs: the causal encoder (whole clip, batched, and the two streaming
// pieces over carried state), and the time-conditioned decoder's prefill, step, verify and batched forms.
// Builders only build: a null graph means the build failed (logged), and the caller returns status 4.

#include "arch/voxtral_realtime/model.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::voxtral_realtime {

// Encoder frames of T mel frames and the audio tokens they make.
inline int32_t encoder_frames(int32_t mel_frames) {
    return (mel_frames - 2) / 2 + 1;
}

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * embedder_out = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * proj_out = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
    int32_t n_tok = 0;
    int32_t batch = 1;
};

struct EmbedderChunkGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * conv0_cache = nullptr;
    ggml_tensor * conv1_cache = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * conv1_next = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_out = 0;
};

struct EncoderChunkGraph {
    ggml_tensor * embed_in = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * proj_out = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_new = 0;
    int32_t read_len = 0;
    int32_t n_tok = 0;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const Model & m, int32_t n_mel_frames, bool flash);
EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Model & m, int32_t n_mel_frames,
                                         int32_t n_batch, bool flash);
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context * ctx, const Model & m, int32_t n_new_mel);
EncoderChunkGraph build_encoder_chunk_graph(ggml_context * ctx, const Model & m, int32_t n_new,
                                            int32_t write_slot, int32_t read_start, int32_t read_len,
                                            const KvCache & cache, bool flash);
// Moves the `keep` positions before `write_slot` of every layer's encoder cache to its front.
void shift_encoder_kv(Session & session, const Model & m, int32_t keep, int32_t write_slot);

// The whole-clip encoder mask: query q sees key k when k <= q and q - k < window.
void fill_encoder_mask(std::vector<ggml_fp16_t> & mask, int32_t n, int32_t window);

struct DecoderGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * audio = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * last_idx = nullptr; // batched prefill
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    std::vector<ggml_tensor *> block_outs; // prefill, named layers only
    ggml_tensor * out_before_head = nullptr;
    ggml_cgraph * graph = nullptr;
};

DecoderGraph build_prefill_graph(ggml_context * ctx, const Model & m, const KvCache & cache,
                                 ggml_tensor * scales, int32_t t, bool flash, bool all_logits);
DecoderGraph build_step_graph(ggml_context * ctx, const Model & m, const KvCache & cache, ggml_tensor * scales,
                              int32_t n_kv, bool flash);
DecoderGraph build_verify_graph(ggml_context * ctx, const Model & m, const KvCache & cache,
                                ggml_tensor * scales, int32_t t, int32_t n_kv, bool flash);
DecoderGraph build_prefill_graph_batched(ggml_context * ctx, const Model & m, const KvCache & cache,
                                         int32_t cache_batch, ggml_tensor * scales, int32_t t, int32_t batch,
                                         bool flash);
DecoderGraph build_step_graph_batched(ggml_context * ctx, const Model & m, const KvCache & cache,
                                      int32_t cache_batch, ggml_tensor * scales, int32_t n_kv, int32_t batch,
                                      bool flash);

// Compute helpers: allocate the graph on the session's scheduler and compute it.
murmex_status alloc_graph(Session & session, ggml_cgraph * graph, const char * oom_message);
murmex_status compute_graph(Session & session, ggml_cgraph * graph, const char * failure_message);

inline const ggml_fp16_t mask_open = ggml_fp32_to_fp16(0.0f);
inline const ggml_fp16_t mask_closed = ggml_fp32_to_fp16(-INFINITY);

} // namespace murmex::voxtral_realtime
