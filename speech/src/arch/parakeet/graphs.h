#pragma once

// The cache-aware streaming encoder graph for one chunk and the voice-activity head graph.

#include "arch/parakeet/hparams.h"
#include "arch/parakeet/weights.h"
#include "blocks/fastconformer_encoder.h"

#include <ggml.h>

#include <vector>

namespace murmex::parakeet {

// Per-layer caches of a stream: the builder reads the inputs and creates the outputs.
struct StreamCacheIO {
    std::vector<ggml_tensor *> channel_in; // [D, C] attention-input history
    std::vector<ggml_tensor *> time_in;    // [K, D] convolution history
    std::vector<ggml_tensor *> channel_out;
    std::vector<ggml_tensor *> time_out;
    std::vector<ggml_tensor *> k_in; // [D, C], optional (key/value mode)
    std::vector<ggml_tensor *> v_in;
    std::vector<ggml_tensor *> k_out;
    std::vector<ggml_tensor *> v_out;
    std::vector<ggml_tensor *> pos_proj; // memoised per-layer position projections
    int32_t pos_len = -1;
};

struct VadGraph {
    ggml_tensor * mel_in = nullptr;
    conformer::PreEncodeMasks length_masks;
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * proj = nullptr;
    ggml_tensor * ctx = nullptr;
    ggml_tensor * prob = nullptr;
    ggml_cgraph * graph = nullptr;
};

// `out` has no graph after a logged failure.
void build_stream_encoder_graph(EncoderGraph & out, ggml_context * ctx, const ParakeetWeights & w,
                                const ModelHParams & hp, int n_mel_chunk_frames, int drop_extra,
                                StreamCacheIO & cache, int32_t flash_kv_type, const char * backend_name,
                                bool speaker_masks);

VadGraph build_vad_graph(ggml_context * ctx, const ParakeetWeights & w, const ModelHParams & hp,
                         int n_mel_frames, const char * backend_name);

} // namespace murmex::parakeet
