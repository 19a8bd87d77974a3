#pragma once

// The token list of a byte-level BPE model (Voxtral, Voxtral realtime, MOSS): tokenizer.json when the folder
// has one, else Mistral's tekken.json. Every id up to the highest must have a piece; the special tokens and
// the family's control pieces are type 3, the rest type 1.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

struct ByteLevelVocab {
    std::vector<std::string> pieces;
    std::vector<std::int32_t> types;
    std::vector<std::string> merges;
    std::map<std::string, std::int64_t, std::less<>> ids; // a piece listed twice keeps its last id
};

std::expected<ByteLevelVocab, std::string> read_byte_level_vocab(const std::filesystem::path & dir,
                                                                 std::span<const std::string_view> control);

} // namespace sonvera::model_convert
