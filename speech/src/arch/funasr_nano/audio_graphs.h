#pragma once

// The SANM audio encoder and the adaptor that maps its frames to the language model's width, each one
// ggml graph over the low-frame-rate features of one utterance.

#include "arch/funasr_nano/funasr_nano.h"

#include <ggml.h>

#include <string>
#include <utility>
#include <vector>

namespace murmex::funasr_nano {

// Named intermediate tensors with the dump stage each is written as.
using Stages = std::vector<std::pair<ggml_tensor *, std::string>>;

struct EncoderGraph {
    ggml_tensor * features = nullptr;  // [d_input, T]
    ggml_tensor * positions = nullptr; // [d_input, T]
    ggml_tensor * output = nullptr;    // [d_model, T]
    Stages stages;
    ggml_cgraph * graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor * input = nullptr;  // [encoder_dim, T]
    ggml_tensor * output = nullptr; // [llm_dim, T]
    Stages stages;
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_frames);
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_frames);

// Audio tokens the decoder receives from T adaptor columns: ceil(T / 8) at the low frame rate, else T.
int32_t audio_token_count(int32_t n_frames, bool use_low_frame_rate);

// The layers of a stack of `count` given a stage name: 0, `mid` and the last, each once, in that order.
std::vector<std::pair<int, const char *>> staged_layers(int count, int mid);

} // namespace murmex::funasr_nano
