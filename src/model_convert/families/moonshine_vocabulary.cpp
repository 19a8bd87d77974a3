#include "model_convert/families/moonshine_vocabulary.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>

namespace sonvera::model_convert {

std::expected<TokenList, std::string> streaming_token_list(const TokenizerJson & tok, std::size_t count) {
    auto by_id = tok.pieces_by_id(count);
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < count && missing.size() < 10; ++i) {
        if (!by_id[i]) {
            missing.push_back(i);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(
            fmt::format("tokenizer.json has no piece for ids [{}]", fmt::join(missing, ", ")));
    }
    std::set<std::string, std::less<>> special;
    for (const auto & a : tok.added) {
        if (a.special) {
            special.insert(a.content);
        }
    }
    const std::string unk = tok.unk_token.value_or("<unk>");
    TokenList out;
    for (auto & piece : by_id) {
        out.types.push_back(*piece == unk ? 2 : special.contains(*piece) ? 3 : 1);
        out.pieces.push_back(std::move(*piece));
    }
    return out;
}

TokenList placeholder_token_list(std::size_t count) {
    TokenList out;
    for (std::size_t i = 0; i < count; ++i) {
        out.pieces.push_back(i == 0 ? "<unk>" : i == 1 ? "<s>" : i == 2 ? "</s>" : fmt::format("<tok{}>", i));
        out.types.push_back(i == 0 ? 2 : i < 3 ? 3 : 1);
    }
    return out;
}

} // namespace sonvera::model_convert
