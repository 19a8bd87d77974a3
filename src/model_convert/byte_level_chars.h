#pragma once

// GPT-2's printable stand-in character for each byte (as UTF-8), which byte-level BPE vocabularies spell
// their pieces with.

#include <array>
#include <string>

namespace sonvera::model_convert {

const std::array<std::string, 256> & byte_level_chars();

} // namespace sonvera::model_convert
