#pragma once

// Mistral's tekken.json vocabulary as a token list: the special tokens first (ids 0 .. S - 1 by rank,
// padded with "<SPECIAL_i>" up to the config's default_num_special_tokens), then the byte-level BPE ranks
// (base64 bytes written with GPT-2's printable stand-in characters, cut to default_vocab_size), and the
// merges derived from the ranks: the pieces and merges transformers' conversion to tokenizer.json holds.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sonvera::model_convert {

struct TekkenVocab {
    std::vector<std::string> pieces;
    std::size_t special_count = 0;
    std::vector<std::string> merges; // "left right"
};

std::expected<TekkenVocab, std::string> read_tekken_json(const std::filesystem::path & path);

} // namespace sonvera::model_convert
