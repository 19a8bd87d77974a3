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

// Batch Moonshine: pieces by id from the vocabulary and the added tokens (an id at or beyond `count` is
// refused); empty ids get control placeholders. Types as the LLaMA vocabulary has them: the unknown piece
// 2, the begin and end pieces, special added tokens and placeholders 3, byte pieces <0xXX> 6, the rest 1.
struct BatchTokenList {
    TokenList list;
    std::int64_t unknown_id = 0;
};
std::expected<BatchTokenList, std::string> batch_token_list(const TokenizerJson & tok, std::size_t count,
                                                            std::int64_t bos, std::int64_t eos);

// Placeholders where the processor was not saved beside the model.
TokenList placeholder_token_list(std::size_t count);

} // namespace sonvera::model_convert
