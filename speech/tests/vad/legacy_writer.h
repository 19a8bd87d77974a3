#pragma once

// Writes the older single-file Silero format from the tensors of a converted GGUF file, so that both
// readers can be checked on the same real weights. Options make the file defects the reader must refuse.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vad_test {

struct LegacyOptions {
    uint32_t version[3] = {6, 2, 0};
    bool f16 = false;
    bool reverse_order = false;   // records may come in any order
    bool duplicate_first = false; // a second record of the same name
    bool drop_last = false;       // one tensor missing
    bool spare_byte = false;      // one byte after the last record
    int geometry_index = -1;      // this geometry value is written off by one
    int64_t truncate_to = -1;     // cut the file after this many bytes
};

bool write_legacy_bin(const std::filesystem::path & gguf, const std::filesystem::path & out,
                      const LegacyOptions & options = {});

// The same file as bytes; empty when the GGUF file cannot be read.
std::vector<uint8_t> legacy_bin_bytes(const std::filesystem::path & gguf, const LegacyOptions & options);

} // namespace vad_test
