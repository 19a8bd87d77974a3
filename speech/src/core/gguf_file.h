#pragma once

// One GGUF model file opened for its metadata, for the length of one load.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <map>
#include <string>

namespace murmex {

class GgufFile {
public:
    GgufFile() = default;
    ~GgufFile();
    GgufFile(const GgufFile &) = delete;
    GgufFile & operator=(const GgufFile &) = delete;

    // 1 null path, 3 missing file, 4 a file the reader refuses or whose common keys are malformed.
    static murmex_status open(GgufFile & file, const char * path);

    std::string path;
    std::string architecture;
    std::string variant;  // empty when the file has no stt.variant
    std::map<std::string, std::string> string_kv;
    gguf_context * gguf = nullptr;
    uint64_t file_size = 0;
};

}  // namespace murmex
