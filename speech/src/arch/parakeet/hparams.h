#pragma once

// The settings of a Parakeet model file: keys under stt.parakeet. and stt.frontend., read once at load
// and read-only afterwards.

#include "blocks/fastconformer_encoder.h"
#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct murmex_model;

namespace murmex::parakeet {

enum HeadKind : int32_t { head_tdt = 0, head_rnnt = 1, head_ctc = 2 };
enum ConvNormType : int32_t { conv_norm_batch = 0, conv_norm_layer = 1 };

// The whole settings record. (The encoder graph takes its own subset, `HParams`; see encoder_params.)
struct ModelHParams {
    int32_t head_kind = head_tdt;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = att_style_regular;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = conv_norm_batch;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t predictor_hidden = 0;
    int32_t predictor_layers = 0;
    int32_t predictor_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> tdt_durations;
    int32_t max_symbols = 10;
    bool symbol_budget_global = false;
    bool kestrel_length_masking = false;
    bool has_vad_head = false;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float speech_threshold = 0.5f;
    float min_speech_seconds = 0.1f;
    float min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;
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
    int32_t ctc_vocab = 0;
    bool has_prompt = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;
    bool has_speaker_kernel = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

// 1 without a context, 4 after one logged message, 0 when every check passed.
murmex_status read_hparams(const gguf_context * ctx, ModelHParams & hp);

// Absent: empty and 0; an int32 array: replaced and 0; another type: logged and 4.
murmex_status read_int_array_option(const gguf_context * ctx, const char * key, std::vector<int32_t> & out);

void set_default_capabilities(murmex_model & model);

// The subset the encoder graph builders read.
HParams encoder_params(const ModelHParams & hp);

// Mel bands after the three stride-2 stages of the pre-encoder.
int32_t subsampled_mel_bands(const ModelHParams & hp);

} // namespace murmex::parakeet
