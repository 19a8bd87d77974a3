#pragma once

// The graphs of one Granite Speech run: conformer encoder, windowed Q-Former projector, and the decoder's
// prefill and step, single and batched. Builders return named handles and the graph, or no graph after
// a message; callers turn that into status 4.

#include "arch/granite/hparams.h"
#include "arch/granite/weights.h"
#include "blocks/kv_cache.h"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace murmex {
class MelFrontend;
}

namespace murmex::granite {

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;          // [I, T]
    ggml_tensor * pos_rows = nullptr;        // I32 [2C - 1]
    ggml_tensor * last_block_mask = nullptr; // [C, C, nb]
    ggml_tensor * zero_pad = nullptr;        // [E, nb C - T], only when T < nb C
    ggml_tensor * output = nullptr;          // "enc.out" [Ec, T]
    ggml_tensor * input_linear_out = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_mid_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    int32_t block_mid = 0;
    int32_t block_last = 0;
    ggml_cgraph * graph = nullptr;
    int32_t nb = 0;
    int32_t last_len = 0;
};

struct ProjectorGraph {
    ggml_tensor * enc_in = nullptr;      // [Ec, T]
    ggml_tensor * enc_pad = nullptr;     // [Ec, W nw - T], only when T is not a multiple of W
    ggml_tensor * qformer_out = nullptr; // [Q, Nq, nw]
    ggml_tensor * output = nullptr;      // "proj.out" [Hd, Nq nw]
    ggml_cgraph * graph = nullptr;
    int32_t nw = 0;
    int32_t n_audio = 0;
    int32_t pad = 0;
};

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;      // I32 [T]
    ggml_tensor * audio_features = nullptr; // [Hd, n_audio]
    ggml_tensor * positions = nullptr;      // I32 [T]
    ggml_tensor * attn_mask = nullptr;      // F16 [T, T]
    ggml_tensor * logits = nullptr;         // "dec.logits_raw" [Vd]
    std::vector<std::pair<std::string, ggml_tensor *>> dumps;
    ggml_cgraph * graph = nullptr;
    int32_t n_tokens = 0;
    int32_t n_audio = 0;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

struct StepGraph {
    ggml_tensor * input_id = nullptr; // I32 [1]
    ggml_tensor * position = nullptr; // I32 [1]
    ggml_tensor * kv_idx = nullptr;   // I64 [1]
    ggml_tensor * mask = nullptr;     // F16 [n_kv, 1]
    ggml_tensor * logits = nullptr;   // [Vd]
    ggml_tensor * argmax = nullptr;   // I32 [1]
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0;
};

struct BatchedPrefillGraph {
    ggml_tensor * token_ids = nullptr;  // I32 [T, B]
    ggml_tensor * audio_rows = nullptr; // [Hd, T B]
    ggml_tensor * keep = nullptr;       // [1, T B]
    ggml_tensor * positions = nullptr;  // I32 [T, B]
    ggml_tensor * mask = nullptr;       // F16 [T, T]
    ggml_tensor * kv_idx = nullptr;     // I64 [T, B]
    ggml_tensor * last = nullptr;       // I32 [1, B]
    ggml_tensor * logits = nullptr;     // [Vd, B]
    ggml_tensor * argmax = nullptr;     // I32 [B]
    ggml_cgraph * graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor * token_ids = nullptr; // I32 [B]
    ggml_tensor * positions = nullptr; // I32 [B]
    ggml_tensor * kv_idx = nullptr;    // I64 [1, B]
    ggml_tensor * mask = nullptr;      // F16 [n_kv, 1, 1, B]
    ggml_tensor * logits = nullptr;    // [Vd, B]
    ggml_tensor * argmax = nullptr;    // I32 [B]
    ggml_cgraph * graph = nullptr;
};

// Pairs of log-mel frames stacked into rows of 2 x num_mels; an odd last frame is dropped.
murmex_status stack_features(const MelFrontend & frontend, const float * samples, int n_samples,
                             int n_threads, std::vector<float> & out, int & t);

std::vector<int32_t> relative_position_rows(int32_t c, int32_t p);
std::vector<float> last_block_mask(int32_t c, int32_t last_len);

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t t);
ProjectorGraph build_projector_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t t);
ggml_tensor * multi_head_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                   int heads, int head_dim);

PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const causal_lm::KvCache & cache, int32_t t, int32_t n_audio, int32_t prefix,
                                 int32_t suffix, bool use_flash);
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                           const causal_lm::KvCache & cache, int32_t n_kv, bool use_flash);
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const causal_lm::KvCache & cache, int32_t t,
                                                int32_t n_audio_max, int32_t batch, bool use_flash);
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const causal_lm::KvCache & cache, int32_t n_kv, int32_t batch,
                                          bool use_flash);

// Uploads the encoder's position rows, block masks and padding after allocation.
void upload_encoder_inputs(const EncoderGraph & g, const HParams & hp, const std::vector<float> & features);

} // namespace murmex::granite
