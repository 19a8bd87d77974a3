#pragma once

// Encodes a converter's own short texts (a prompt's fixed parts) with a byte-level BPE vocabulary the way
// the tokenizers library does for Qwen2's tokenizer: added tokens matched first (longest at each place),
// the rest split by Qwen2's pre-tokenizer pattern, each piece's bytes written as GPT-2's stand-in
// characters and merged by rank. Only ASCII text is split; anything else is refused.

#include "model_convert/tokenizer_json.h"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

class ByteLevelBpe {
public:
    explicit ByteLevelBpe(const TokenizerJson & tokenizer);

    std::expected<std::vector<std::int64_t>, std::string> encode(std::string_view text) const;

private:
    std::expected<void, std::string> encode_word(std::string_view word,
                                                 std::vector<std::int64_t> & out) const;

    std::map<std::string, std::int64_t, std::less<>> ids_;
    std::map<std::string, std::size_t, std::less<>> merge_rank_; // "left right"
    std::vector<std::pair<std::string, std::int64_t>> added_;
};

} // namespace sonvera::model_convert
