#pragma once

// An optional F32 table of a family's front end (mel filter bank, window) stored in the model file.

#include "core/gguf_file.h"
#include "murmex.h"

#include <cstdint>
#include <vector>

namespace murmex {

// Absent leaves `out` empty, so the front end builds its own; present fills it. Another type, a wrong
// size or a failed read is GGUF_LOAD_ERROR after the message the reader writes under `tag`.
murmex_status read_frontend_table(const GgufFile & file, const char * name, int64_t count, const char * tag,
                                  std::vector<float> & out);

} // namespace murmex
