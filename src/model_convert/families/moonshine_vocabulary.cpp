/*
 * Turns a tokenizer, or a bare token count, into parallel lists of pieces and GGUF types in which
 * the position is the token id. Three independent routes exist: one refuses any gap in the ids,
 * one bounds the ids and fills gaps with control placeholders, and one invents every piece. Each
 * pushes one piece and one type per id, so both lists end up `count` long.
 */
#include "model_convert/families/moonshine_vocabulary.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>

namespace sonvera::model_convert {

std::expected<TokenList, std::string> streaming_token_list(const TokenizerJson & tok, std::size_t count) {
    auto by_id = tok.pieces_by_id(count);
    std::vector<std::size_t> missing;
    // Collection stops at ten gaps, which keeps the error short when a whole range of ids is
    // empty.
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
        // The unknown test comes first, so an unknown piece that is also a special added token
        // gets 2. The type must be read before the next line moves the string away.
        out.types.push_back(*piece == unk ? 2 : special.contains(*piece) ? 3 : 1);
        out.pieces.push_back(std::move(*piece));
    }
    return out;
}

namespace {

bool is_byte_piece(std::string_view p) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    return p.size() == 6 && p.starts_with("<0x") && hex(p[3]) && hex(p[4]) && p[5] == '>';
}

} // namespace

std::expected<BatchTokenList, std::string> batch_token_list(const TokenizerJson & tok, std::size_t count,
                                                            std::int64_t bos, std::int64_t eos) {
    for (const auto & v : tok.vocab) {
        // The unsigned cast turns a negative id into a huge number, so this one comparison refuses
        // both ends.
        if (static_cast<std::uint64_t>(v.id) >= count) {
            return std::unexpected(
                fmt::format("the model has {} tokens, fewer than the tokenizer's id {}", count, v.id));
        }
    }
    for (const auto & a : tok.added) {
        if (static_cast<std::uint64_t>(a.id) >= count) {
            return std::unexpected(
                fmt::format("the model has {} tokens, fewer than the tokenizer's id {}", count, a.id));
        }
    }
    auto by_id = tok.pieces_by_id(count);
    std::set<std::int64_t> special;
    for (const auto & a : tok.added) {
        if (a.special) {
            special.insert(a.id);
        }
    }
    const std::string unk_piece = tok.unk_token.value_or("<unk>");
    BatchTokenList out;
    // The lowest matching id wins. Without a match unknown_id stays 0, and a piece at id 0 is then
    // typed 2.
    for (std::size_t i = 0; i < count; ++i) {
        if (by_id[i] && *by_id[i] == unk_piece) {
            out.unknown_id = static_cast<std::int64_t>(i);
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::int64_t>(i);
        if (!by_id[i]) {
            // The filler keeps later ids in place: an empty id 5 becomes <placeholder_5>.
            out.list.pieces.push_back(fmt::format("<placeholder_{}>", i));
            out.list.types.push_back(3);
            continue;
        }
        const std::string & piece = *by_id[i];
        out.list.types.push_back(id == out.unknown_id                             ? 2
                                 : id == bos || id == eos || special.contains(id) ? 3
                                 : is_byte_piece(piece)                           ? 6
                                                                                  : 1);
        out.list.pieces.push_back(piece);
    }
    return out;
}

TokenList placeholder_token_list(std::size_t count) {
    TokenList out;
    for (std::size_t i = 0; i < count; ++i) {
        // A count of 4 gives <unk>, <s>, </s>, <tok3> with types 2, 3, 3, 1.
        out.pieces.push_back(i == 0 ? "<unk>" : i == 1 ? "<s>" : i == 2 ? "</s>" : fmt::format("<tok{}>", i));
        out.types.push_back(i == 0 ? 2 : i < 3 ? 3 : 1);
    }
    return out;
}

} // namespace sonvera::model_convert
