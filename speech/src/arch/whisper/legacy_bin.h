#pragma once

// The older single-file Whisper format: a fixed header, the mel filterbank, the vocabulary pieces and
// tensor records up to the end of the file.

#include "murmex.h"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace murmex::whisper {

inline constexpr uint32_t bin_magic = 0x67676d6c;

struct BinTensor {
    std::string name;
    uint32_t ttype = 0;
    uint32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

struct BinHeader {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct BinFile {
    std::string path;
    BinHeader header;
    bool is_multilingual = false;
    int32_t num_languages = 0;
    int32_t filter_n_mel = 0;
    int32_t filter_n_fft = 0;
    std::vector<float> filterbank;
    std::vector<std::string> vocab;
    std::vector<BinTensor> tensors;
};

struct StreamSlot {
    ggml_tensor * dst = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

bool is_known_whisper_geometry(const BinHeader & h);
// Payload bytes of a tensor of `type` and dimensions `ne` (below 2 count as 1); 0 when the type has no
// block size or the element count is not a whole number of blocks or overflows.
uint64_t bin_tensor_nbytes(uint32_t type, const int64_t ne[4]);
murmex_status read_whisper_bin(const char * path, BinFile & out);
murmex_status stream_bin_tensors(const char * path, const std::vector<StreamSlot> & slots,
                                 const char * prefix);
murmex_status load_whisper_bin(const char * path, const murmex_model_load_params & params,
                               murmex_model ** out);

} // namespace murmex::whisper
