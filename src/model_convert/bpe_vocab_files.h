#pragma once

// A byte-level BPE vocabulary in the files the older GPT-2 style tokenizers save: vocab.json (piece to id),
// merges.txt (one "left right" pair a line after an optional "#version" line) and the added tokens of
// tokenizer_config.json's added_tokens_decoder (optional), read into the same form as a tokenizer.json.

#include "model_convert/tokenizer_json.h"

#include <expected>
#include <filesystem>
#include <string>

namespace sonvera::model_convert {

std::expected<TokenizerJson, std::string> read_bpe_vocab_files(const std::filesystem::path & dir);

} // namespace sonvera::model_convert
