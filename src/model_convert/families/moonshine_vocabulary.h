#pragma once

// Token lists of the Moonshine families from the maker's tokenizer.json.

#include "model_convert/tokenizer_json.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace sonvera::model_convert {

struct TokenList {
    std::vector<std::string> pieces;
    std::vector<std::int32_t> types; // GGUF token types: 1 normal, 2 unknown, 3 control, 6 byte
};

// Streaming Moonshine: every id below `count` must have a piece; the unknown piece is type 2, special
// added tokens type 3, the rest type 1.
std::expected<TokenList, std::string> streaming_token_list(const TokenizerJson & tok, std::size_t count);

// Placeholders where the processor was not saved beside the model.
TokenList placeholder_token_list(std::size_t count);

} // namespace sonvera::model_convert
