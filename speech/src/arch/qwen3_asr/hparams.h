#pragma once

// The Qwen3-ASR model parameters, read from the model file's "stt.qwen3_asr." and "stt.frontend." keys.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace murmex::qwen3_asr {

struct QwenAsrHParams {
    // Audio encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_max_source_positions = 0;
    int32_t enc_n_window = 0;
    int32_t enc_n_window_infer = 0;
    int32_t enc_conv_chunksize = 0;
    std::string enc_activation;
    // Decoder.
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_mrope_section_t = 0;
    int32_t dec_mrope_section_h = 0;
    int32_t dec_mrope_section_w = 0;
    bool dec_rope_mrope_interleaved = true;
    int32_t dec_max_positions = 0;
    bool dec_tie_word_embeddings = true;
    int32_t vocab_size = 0;
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    // Front end.
    std::string frontend_type;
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
    std::string mel_norm;
    bool center = true;
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
};

// Counts read from a file beyond this are refused: every product and sum of them the family forms
// (2 x n_window, prompt plus budget, the power-of-two window) then stays within int32.
inline constexpr int64_t max_count = int64_t{1} << 24;

// 1 without a file, 4 at the first missing, mistyped or out-of-range key or failed check, else 0.
murmex_status read_hparams(const gguf_context * gguf, QwenAsrHParams & hp);

// hop x (C - 304) x 8000 / sr, 0 when C < 305, hop < 1, sr < 1 or the product overflows.
int64_t max_audio_ms(int64_t context, int64_t hop, int64_t sample_rate);

} // namespace murmex::qwen3_asr
