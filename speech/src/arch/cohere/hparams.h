#pragma once

// The Cohere model parameters, read from the model file's "stt.cohere." and "stt.frontend." keys.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace murmex::cohere {

struct EncoderHParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0; // 0: no length limit
    bool use_bias = true;
};

struct DecoderHParams {
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t n_heads = 0;
    int32_t inner_size = 0;
    int32_t max_seq_len = 0;
    std::string activation;
};

struct FrontendHParams {
    std::string type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
};

struct HParams {
    EncoderHParams encoder;
    DecoderHParams decoder;
    int32_t vocab_size = 0; // tokenizer pieces, set by the load
    int32_t decoder_start_token_id = 0;
    int32_t bos_id = -1; // set by the load from the tokenizer
    int32_t eos_id = -1;
    bool log_softmax = true;
    bool tied_weights = true;
    FrontendHParams frontend;
};

// 1 without a file, 4 at the first missing, mistyped or out-of-range key or failed check, else 0.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp);

// "relu" selects ReLU; "silu" and "swish" the same SiLU.
inline bool uses_relu(const DecoderHParams & d) {
    return d.activation == "relu";
}

} // namespace murmex::cohere
