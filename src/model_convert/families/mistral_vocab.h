#pragma once

// The token list of Mistral's models (Voxtral, Voxtral realtime): tokenizer.json when the folder has one,
// else the maker's tekken.json. Every id up to the highest must have a piece; the special tokens and the
// family's control pieces are type 3, the rest type 1.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

struct MistralVocab {
    std::vector<std::string> pieces;
    std::vector<std::int32_t> types;
    std::vector<std::string> merges;
    std::map<std::string, std::int64_t, std::less<>> ids; // a piece listed twice keeps its last id
};

std::expected<MistralVocab, std::string> read_mistral_vocab(const std::filesystem::path & dir,
                                                            std::span<const std::string_view> control);

} // namespace sonvera::model_convert
