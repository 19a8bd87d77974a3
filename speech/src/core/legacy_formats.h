#pragma once

// The older container formats, recognised by their first bytes.

#include "murmex.h"

#include <cstddef>
#include <cstdint>

namespace murmex {

enum class LegacyFormat { none, whisper, silero_vad };

// Which loader a file starting with `head` (the first `size` bytes, at most 18 needed) belongs to.
LegacyFormat sniff_legacy_format(const uint8_t * head, size_t size);

// The older-format loaders of the Whisper family and the voice-activity detector.
murmex_status load_legacy(LegacyFormat format, const char * path, const murmex_model_load_params & params,
                          murmex_model ** out);

}  // namespace murmex
