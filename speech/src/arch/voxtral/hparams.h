#pragma once

// The Voxtral model parameters, read from the model file's "stt.voxtral." and "stt.frontend." keys, and
// the audio window geometry they imply.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace murmex::voxtral {

struct HParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    int32_t downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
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
    bool tie_word_embeddings = false; // read only: the head is always its own tensor
    int32_t vocab_size = 0;
    int32_t audio_token_id = 0;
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
    std::string mel_norm; // read only
    bool center = true;   // read only
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
    // Set by the load from the tokenizer.
    int32_t n_pieces = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
};

// Window keys and counts above this are refused: far beyond every released model, and it keeps every
// product of two of them inside 64 bits.
inline constexpr int64_t count_limit = int64_t{1} << 24;

// 1 without a file, 4 at the first missing, mistyped or invalid key, else 0.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp);

// Milliseconds of audio the decoder context holds after its 464-token reserve; 0 when unknown or when
// the arithmetic would overflow.
int64_t compute_max_audio_ms(const HParams & hp);

// Audio window geometry of a run.
int64_t window_samples(const HParams & hp);
int64_t frames_per_window(const HParams & hp);
int64_t tokens_per_window(const HParams & hp);
// ceil(n_samples / window samples), at least 1; 0 when the window has no samples.
int64_t window_count(const HParams & hp, int64_t n_samples);

} // namespace murmex::voxtral
