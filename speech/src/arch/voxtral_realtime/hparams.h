#pragma once

// The Voxtral realtime model parameters, read from the model file's "stt.voxtral_realtime." and
// "stt.frontend." keys.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace murmex::voxtral_realtime {

struct HParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t enc_max_position_embeddings = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;
    int32_t downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t audio_length_per_tok = 0;
    int32_t dec_n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    std::string dec_hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t sliding_window = 0;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
    int32_t default_num_delay_tokens = 0;
    float time_embed_theta = 0.0f; // read only: the frequencies are a tensor of the file
    int32_t time_embed_dim = 0;
    int32_t ada_hidden = 0;
    int32_t streaming_pad_token_id = 32;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float global_log_mel_max = 0.0f;
    float dither = 0.0f; // read and checked, not passed on
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string mel_norm; // read only
    bool center = true;   // read only
    // Set by the load from the tokenizer.
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_pieces = 0;
};

// Counts and sizes above this are refused: far beyond the released model, and every product of two of
// them stays inside 64 bits.
inline constexpr int64_t count_limit = int64_t{1} << 24;

// 4 at the first missing, mistyped or invalid key (logged), else 0.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp);

// Samples per audio token: audio_length_per_tok mel frames of hop_length samples.
inline int64_t samples_per_token(const HParams & hp) {
    return int64_t{hp.audio_length_per_tok} * hp.hop_length;
}

} // namespace murmex::voxtral_realtime
