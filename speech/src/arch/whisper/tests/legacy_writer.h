#pragma once

// Writes files of the older single-file Whisper format for the tests: from the tensors and keys of a
// Whisper GGUF file (so both formats hold the same bytes), as records that can be damaged on purpose.

#include <cstdint>
#include <string>
#include <vector>

namespace whisper_test {

struct LegacyTensor {
    std::string name;
    int32_t type = 0;
    std::vector<int32_t> ne;
    std::vector<uint8_t> bytes;
};

struct LegacyFile {
    int32_t header[11] = {};
    int32_t filter_n_mel = 0;
    int32_t filter_n_fft = 0;
    std::vector<float> filterbank;
    std::vector<std::string> vocab;
    std::vector<LegacyTensor> tensors;

    std::string bytes() const;
};

// The older file for a Whisper GGUF: its tensors under their older names (the convolution biases as
// [1, E]), its first `n_pieces` tokens as the vocabulary. False with `why` set when the file will not do.
bool legacy_from_gguf(const std::string & gguf_path, int n_pieces, LegacyFile & out, std::string & why);

bool write_bytes(const std::string & path, const std::string & bytes);

} // namespace whisper_test
