/*
 * Turns a folder's tokenizer file into parallel lists of pieces and types, plus the merges and a
 * lookup from text to id. One of two readers first reduces its format to a common Listed, where a
 * piece's position is its id. The public function then adds the caller's control pieces to the
 * special set and assigns the types. A failure in either reader ends the whole read.
 */
#include "model_convert/families/byte_level_vocab.h"

#include "model_convert/tekken_vocab.h"
#include "model_convert/tokenizer_json.h"
#include "model_convert/try_assign.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <set>

namespace sonvera::model_convert {
namespace {

// pieces is indexed by token id. special holds texts, not ids, so it can name a control piece the
// list lacks without effect.
struct Listed {
    std::vector<std::string> pieces;
    std::set<std::string, std::less<>> special;
    std::vector<std::string> merges;
};

// A piece's id is its vocabulary entry's unless an added token of the same text gives another.
std::expected<Listed, std::string> from_tokenizer_json(const std::filesystem::path & path) {
    TokenizerJson tok;
    MODEL_CONVERT_TRY_ASSIGN(tok, read_tokenizer_json(path));
    std::map<std::string, std::int64_t, std::less<>> id_of;
    for (const auto & v : tok.vocab) {
        id_of.insert_or_assign(v.piece, v.id);
    }
    Listed out;
    for (const auto & a : tok.added) {
        id_of.insert_or_assign(a.content, a.id);
        if (a.special) {
            out.special.insert(a.content);
        }
    }
    std::int64_t top = -1;
    for (const auto & [piece, id] : id_of) {
        top = std::max(top, id);
    }
    // One slot per id up to the highest. Ids 0, 1 and 3 give four slots with slot 2 empty, which
    // is reported as a gap; with no pieces top stays -1 and the list is empty.
    std::vector<std::optional<std::string>> by_id(static_cast<std::size_t>(top + 1));
    for (const auto & [piece, id] : id_of) {
        by_id[static_cast<std::size_t>(id)] = piece;
    }
    for (auto & p : by_id) {
        if (!p) {
            return std::unexpected("the tokenizer's ids have gaps");
        }
        out.pieces.push_back(std::move(*p));
    }
    out.merges = std::move(tok.merges);
    return out;
}

std::expected<Listed, std::string> from_tekken(const std::filesystem::path & path) {
    TekkenVocab tekken;
    MODEL_CONVERT_TRY_ASSIGN(tekken, read_tekken_json(path));
    Listed out;
    // Copied before pieces is moved from below; the first special_count pieces are the special
    // ones.
    out.special.insert(tekken.pieces.begin(),
                       tekken.pieces.begin() + static_cast<std::ptrdiff_t>(tekken.special_count));
    out.pieces = std::move(tekken.pieces);
    out.merges = std::move(tekken.merges);
    return out;
}

} // namespace

std::expected<ByteLevelVocab, std::string> read_byte_level_vocab(const std::filesystem::path & dir,
                                                                 std::span<const std::string_view> control) {
    Listed listed;
    if (std::filesystem::exists(dir / "tokenizer.json")) {
        MODEL_CONVERT_TRY_ASSIGN(listed, from_tokenizer_json(dir / "tokenizer.json"));
    } else {
        MODEL_CONVERT_TRY_ASSIGN(listed, from_tekken(dir / "tekken.json"));
    }
    listed.special.insert(control.begin(), control.end());
    ByteLevelVocab v;
    for (std::size_t i = 0; i < listed.pieces.size(); ++i) {
        v.types.push_back(listed.special.contains(listed.pieces[i]) ? 3 : 1);
        v.ids.insert_or_assign(listed.pieces[i], static_cast<std::int64_t>(i));
    }
    v.pieces = std::move(listed.pieces);
    v.merges = std::move(listed.merges);
    return v;
}

} // namespace sonvera::model_convert
