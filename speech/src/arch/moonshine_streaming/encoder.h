#pragma once

// The encoder (embedder and sliding-window transformer layers) and the adapter (frame positions and the
// projection to the decoder width): their graphs and their runs over one window of samples.

#include "arch/moonshine_streaming/model.h"

#include <vector>

namespace murmex::moonshine_streaming {

struct EncoderGraph {
    ggml_tensor * audio = nullptr;
    std::vector<ggml_tensor *> masks; // one [T, T] window mask per layer
    ggml_tensor * output = nullptr;
    ggml_tensor * cmvn = nullptr;
    ggml_tensor * comp = nullptr;
    ggml_tensor * linear = nullptr;
    ggml_tensor * conv1 = nullptr;
    ggml_tensor * conv2 = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
};

struct AdapterGraph {
    ggml_tensor * frames = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * pos_rows = nullptr;
    ggml_cgraph * graph = nullptr;
};

// Encoder frames of n samples (n a multiple of frame_len): two halvings of the input frame count.
int32_t encoder_frames(const HParams & hp, int64_t n_samples);

// Row i (query), column j (key): 0 where 0 <= i - j < left or 0 < j - i < right, -infinity elsewhere.
void fill_window_mask(int t, int left, int right, float * out);

bool dump_block_selected(int layer, int n_layers);

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_samples,
                                 bool flash);
AdapterGraph build_adapter_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int t_enc);

// d_e × T values, frame-major.
murmex_status encode_window(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                            const float * samples, int n_samples, bool dump, std::vector<float> & frames,
                            int32_t & t_enc);
// d × T values, positions offset .. offset + T - 1.
murmex_status run_adapter(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                          const float * frames, int t_enc, int offset, bool dump,
                          std::vector<float> & adapted);

} // namespace murmex::moonshine_streaming
