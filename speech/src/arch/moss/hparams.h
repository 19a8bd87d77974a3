#pragma once

// The MOSS model parameters, read from the model file's "stt.moss." and "stt.frontend." keys.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace murmex::moss {

struct MossHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    int32_t adaptor_input_dim = 0;
    int32_t audio_merge_size = 0;
    int32_t dec_n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    std::string dec_hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix;
    std::vector<int32_t> prompt_suffix;
    std::vector<int32_t> digit_tokens;
    std::string prompt_instruction;
    std::vector<int32_t> instruction_head;
    std::vector<int32_t> instruction_tail;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f; // read only
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    bool center = true;   // read only
    std::string mel_norm; // read only
    int32_t chunk_length = 0; // read only
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0; // read only
};

// Counts and sizes above this are refused: far beyond every released model, and it keeps products of two
// of them inside 64 bits.
inline constexpr int64_t count_limit = int64_t{1} << 24;

// 1 without a file, 4 at the first missing, mistyped or invalid key, else 0.
murmex_status read_hparams(const gguf_context * gguf, MossHParams & hp);
// 4 when an id of the prompt lists or the audio id lies outside the vocabulary.
murmex_status check_prompt_ids(const MossHParams & hp);
murmex_status require_i32_array(const gguf_context * gguf, const char * key, std::vector<int32_t> & out);

// Audio chunk length in samples: stt.frontend.n_samples, else 30 s.
int64_t chunk_samples(const MossHParams & hp);
// ceil(n / (2 × hop × merge)); 0 when n or the divisor is not positive.
int64_t audio_tokens_for_samples(const MossHParams & hp, int64_t n_samples);

} // namespace murmex::moss
