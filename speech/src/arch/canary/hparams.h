#pragma once

// The settings of a Canary model file: keys under stt.canary., stt.frontend. and the translation pairs,
// read once at load and read-only afterwards.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace murmex::canary {

// Special-token ids of the decoder prompt; -1 when the file has none.
struct SpecialIds {
    int32_t startoftranscript = -1;
    int32_t endoftext = -1;
    int32_t pad = -1;
    int32_t startofcontext = -1;
    int32_t nospeech = -1;
    int32_t pnc = -1;
    int32_t nopnc = -1;
    int32_t itn = -1;
    int32_t noitn = -1;
    int32_t timestamp = -1;
    int32_t notimestamp = -1;
    int32_t diarize = -1;
    int32_t nodiarize = -1;
    int32_t spkchange = -1;
    int32_t audioseparator = -1;
    int32_t transcribe = -1;
    int32_t translate = -1;
};

struct HParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;
    int32_t max_position = 0;
    int32_t vocab_size = 0;
    std::string activation;
    bool pre_ln = true;
    bool learn_positional_encodings = false;
    bool encoder_decoder_proj = false;
    std::string prompt_format;
    bool single_sp = false;
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_offsets;
    std::vector<int32_t> lang_sizes;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    SpecialIds special;
    // The language-id table: parallel codes and token ids.
    std::vector<std::string> lang_id_codes;
    std::vector<int32_t> lang_ids;
    std::vector<std::string> translation_pairs;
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
    std::string pad_mode = "reflect";
};

// 1 without metadata, 4 after one logged message, 0 when every key was read and every check passed.
murmex_status read_hparams(const gguf_context * ctx, HParams & hp);

// A required special-token id (INT32 or UINT32); 4 when missing or of another type.
murmex_status read_special_ids(const gguf_context * ctx, const char * key, int32_t & id);
// An optional one: absence leaves `id`; 4 for another type.
murmex_status read_optional_special_ids(const gguf_context * ctx, const char * key, int32_t & id);

} // namespace murmex::canary
