#pragma once

// The Granite Speech model parameters, read from the model file's "stt.granite." and "stt.frontend." keys.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace murmex::granite {

struct EncoderHParams {
    int32_t n_layers = 0;         // L
    int32_t hidden = 0;           // E
    int32_t n_heads = 0;          // H
    int32_t head_dim = 0;         // D
    int32_t input_dim = 0;        // I = 2 x num_mels
    int32_t output_dim = 0;       // V, the intermediate CTC posteriors
    int32_t feedforward_mult = 0; // F = E x mult
    int32_t conv_kernel_size = 0; // K
    int32_t conv_expansion = 0;   // X = E x expansion
    int32_t max_pos_emb = 0;      // P; the table has 2P + 1 rows
    int32_t context_size = 0;     // C
    std::vector<int32_t> cat_hidden_layers;
};

struct ProjectorHParams {
    int32_t n_layers = 0;            // Lq
    int32_t hidden = 0;              // Q
    int32_t intermediate = 0;        // Fq
    int32_t n_heads = 0;             // Hq
    int32_t encoder_hidden_size = 0; // Ec
    int32_t cross_attn_frequency = 0;
    std::string hidden_act;
    float layer_norm_eps = 0.0f;
    int32_t max_pos_emb = 0;
    std::string position_embedding_type;
};

struct DecoderHParams {
    int32_t n_layers = 0;          // Ld
    int32_t hidden_size = 0;       // Hd
    int32_t intermediate_size = 0; // Fd
    int32_t n_heads = 0;           // Nh
    int32_t n_kv_heads = 0;        // Nkv
    int32_t head_dim = 0;          // Dh
    std::string hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0; // Nmax
    bool tie_word_embeddings = false;
    int32_t vocab_size = 0; // Vd
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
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
    std::string mel_norm;
    bool center = true;
};

struct HParams {
    std::string variant;
    EncoderHParams encoder;
    ProjectorHParams projector;
    DecoderHParams decoder;
    int32_t audio_token_id = 0;
    int32_t downsample_rate = 0;
    int32_t window_size = 0; // W
    FrontendHParams frontend;
    // Copied from the tokenizer by the load.
    int32_t tokenizer_vocab = 0;
    int32_t eos_id = -1;
    int32_t pad_id = -1;
};

// 1 without a key reader, 4 at the first missing, mistyped or out-of-range key or failed check, else 0.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp);

// Audio tokens per window: W / R, 0 when R is not positive.
int32_t queries_per_window(const HParams & hp);

// The longest audio the decoder context can take after its fixed 320-token reserve; 0 when unbounded.
uint64_t max_audio_ms(const HParams & hp);

// Milliseconds of audio per audio token; 0 when the geometry cannot say.
double ms_per_audio_token(const HParams & hp);

} // namespace murmex::granite
