#pragma once

// The Canary-Qwen model parameters, read from the model file's "stt.canary_qwen." and "stt.frontend." keys.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace murmex::canary_qwen {

struct HParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    int32_t output_dim = 0; // perception projection width
    int32_t audio_locator_id = -1;
    int32_t dec_n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    bool tie_word_embeddings = true;
    int32_t n_pieces = 0; // from the tokenizer
    int32_t end_id = -1;  // the tokenizer's end-of-text id
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string normalize;
};

// Counts read from a file above this are refused, so every product the family forms stays far inside
// 64 bits and every position count inside int32.
inline constexpr int64_t max_count = int64_t{1} << 24;

// 1 without metadata, 4 at the first missing or mistyped key or failed check, else 0.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp);

// Audio the decoder context holds beside the prompt reserve and the minimum output: (positions - 288)
// frames of subsampling x hop samples; 0 when that is not positive or a factor is not.
int64_t max_audio_ms(const HParams & hp);

} // namespace murmex::canary_qwen
