#pragma once

// Turning decoded token ids into the session's result.

#include "arch/moonshine/moonshine.h"

#include <vector>

namespace murmex::moonshine {

// The decoded text: raw (as the vocabulary spells it) and shown (one leading space dropped).
struct DecodedText {
    std::string raw;
    std::string text;
};

DecodedText decode_text(const MoonshineModel & model, const std::vector<int32_t> & tokens);

// One segment with the text; nothing is stored for an empty token list.
void store_text(murmex_session & session, const MoonshineModel & model, const std::vector<int32_t> & tokens);

} // namespace murmex::moonshine
