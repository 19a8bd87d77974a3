#pragma once

// The parts of a Hugging Face `tokenizer.json` our model files carry: the model's pieces with their ids
// (and scores for a Unigram list), the merges of a BPE model and the added tokens.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sonvera::model_convert {

// Ids beyond this are refused; the largest real vocabularies have a few hundred thousand pieces.
inline constexpr std::int64_t max_token_id = 1 << 24;

struct AddedToken {
    std::int64_t id = 0;
    std::string content;
    bool special = false;
};

struct VocabEntry {
    std::string piece;
    std::int64_t id = 0;
    double score = 0; // Unigram lists only
};

struct TokenizerJson {
    std::string model_type;               // "BPE", "Unigram", "WordPiece", ...
    std::vector<VocabEntry> vocab;        // as listed: a map's order, or a Unigram list's (id = position)
    std::vector<std::string> merges;      // "left right", whichever form the file used
    std::vector<AddedToken> added;        // as listed
    std::optional<std::string> unk_token; // model.unk_token
    std::optional<std::int64_t> unk_id;   // model.unk_id (Unigram)

    // The piece of every id below `count`: the vocabulary's, replaced by an added token's; holes stay empty.
    std::vector<std::optional<std::string>> pieces_by_id(std::size_t count) const;
};

std::expected<TokenizerJson, std::string> read_tokenizer_json(const std::filesystem::path & path);

} // namespace sonvera::model_convert
