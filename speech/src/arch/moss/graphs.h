/*
 * Declares the builders for each stage of a run and the records they return. A record names the
 * tensors a caller must fill before the compute and those it can read afterwards, along with the
 * sizes the graph was built for. Audio passes from the encoder through the adaptor into a prefill,
 * which fills the key-value cache that the steps then extend. The tensors belong to the ggml
 * context given to the builder, so a record is valid only while that context lives.
 */
#pragma once

// The MOSS compute graphs: the encoder over one mel chunk, the adaptor over the kept frames, and the
// decoder's prefill (whole or by chunks), one-token step and their batched forms. Builders only build: a
// record without a graph means the build failed (logged), and the caller turns that into status 4.

#include "arch/moss/hparams.h"
#include "arch/moss/weights.h"
#include "blocks/kv_cache.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::moss {

using causal_lm::KvCache;

// mel_in is the input. out and final_norm name the same tensor, once as the result and once for
// the dumps; the other fields are intermediates for dumps.
struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * pos_add = nullptr;
    ggml_tensor * block_first = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * final_norm = nullptr;
    ggml_cgraph * graph = nullptr;
};

// merge_in takes the frames and out gives t_enc columns, one per audio token; merged is the
// reshaped input, kept for dumps.
struct AdaptorGraph {
    ggml_tensor * merge_in = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * merged = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp,
                                 int n_mel_frames, bool use_flash);
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int t_trim);

// The first five tensors are inputs. Those after logits are for inspection, and block_last is null
// in a model with one layer.
struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * audio_dense = nullptr;
    ggml_tensor * keep_mask = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * attn_mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block_first = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_prompt = 0;
};

// kv_idx gives the cache cell for each token, and n_kv the number of cells the mask spans, which
// includes earlier chunks.
struct ChunkGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * audio_dense = nullptr;
    ggml_tensor * keep_mask = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * attn_mask = nullptr;
    ggml_tensor * logits = nullptr; // last chunk only
    ggml_cgraph * graph = nullptr;
    int32_t t_chunk = 0;
    int32_t n_kv = 0;
};

// Serves the single and the batched step; batch stays 1 for the former, and input_id, position and
// kv_idx then hold one element each.
struct StepGraph {
    ggml_tensor * input_id = nullptr;
    ggml_tensor * position = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0;
    int32_t batch = 1;
};

// t counts the slots of each sequence, and last_idx selects within each sequence the slot whose
// logits are wanted.
struct BatchedPrefillGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * audio_dense = nullptr;
    ggml_tensor * keep_mask = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * last_idx = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t = 0;
    int32_t batch = 0;
};

// t_prompt may not exceed the cache's capacity. last_only saves work in the final block, but
// leaves the intermediate tensors unpinned.
PrefillGraph build_prefill_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp,
                                 const KvCache & kv, int t_prompt, bool use_flash, bool last_only);
ChunkGraph build_chunk_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, const KvCache & kv,
                             int t_chunk, int n_kv, bool use_flash, bool is_last);
StepGraph build_step_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, const KvCache & kv,
                           int n_kv, bool use_flash);
// Both batched builders refuse to build without use_flash, or when batch differs from the batch
// size of the cache.
BatchedPrefillGraph build_batched_prefill_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp,
                                                const KvCache & kv, int t, int batch, bool use_flash);
StepGraph build_batched_step_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp,
                                   const KvCache & kv, int n_kv, int batch, bool use_flash);

// The prompt's audio rows (placeholder k's embedding at its position, zero elsewhere) and keep values
// (0 at placeholders, 1 elsewhere).
void build_audio_injection(int hidden, int prompt_len, const std::vector<float> & audio,
                           const std::vector<int32_t> & positions, std::vector<float> & audio_rows,
                           std::vector<float> & keep);

} // namespace murmex::moss
