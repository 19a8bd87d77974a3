/*
 * Turns a tokenizer.json into a TokenizerJson: the vocabulary in either of its two forms, the
 * merges, the unknown token and the added tokens. The reader passes one result object through the
 * helpers, which append to it, and the first error ends the reading. Ids are checked against
 * max_token_id on the way in. The id-indexed table is built later, on request, from the vocabulary
 * and the added tokens.
 */
#include "model_convert/tokenizer_json.h"

#include "model_convert/config_json.h"

#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

// Accepts whole numbers from 0 to max_token_id - 1, which is 16777215. Negative numbers, fractions
// and values of other kinds give nullopt, and the caller decides whether that is an error.
std::optional<std::int64_t> token_id(const json::Value & v) {
    if (v.kind() == json::Kind::unsigned_integer &&
        v.as_unsigned() < static_cast<std::uint64_t>(max_token_id)) {
        return static_cast<std::int64_t>(v.as_unsigned());
    }
    return std::nullopt;
}

std::expected<void, std::string> tokenizer_read_vocab(const json::Value & vocab, TokenizerJson & out) {
    if (vocab.is_object()) {
        // The map form gives each piece its own id and no score. Entries are kept in the order of
        // the file, and the ids are not checked for gaps or repeats.
        for (const auto & m : vocab.as_object()) {
            const auto id = token_id(m.value);
            if (!id) {
                return std::unexpected(fmt::format("tokenizer.json: the piece {:?} has no valid id", m.name));
            }
            out.vocab.push_back({m.name, *id, 0});
        }
        return {};
    }
    if (!vocab.is_array()) {
        return std::unexpected("tokenizer.json: model.vocab is neither a map nor a list");
    }
    // A Unigram list of [piece, score] pairs, ids by position.
    std::int64_t id = 0;
    for (const auto & entry : vocab.as_array()) {
        const bool pair = entry.is_array() && entry.as_array().size() == 2 &&
                          entry.as_array()[0].is_string() && entry.as_array()[1].is_number();
        // The id is also the count of entries read so far, so the limit on ids limits the length
        // of the list as well.
        if (!pair || id >= max_token_id) {
            return std::unexpected(
                fmt::format("tokenizer.json: vocabulary entry {} is not a [piece, score] pair", id));
        }
        const auto & score = entry.as_array()[1];
        // JSON scores may be written as whole numbers: -2 arrives as a signed integer and 0 as an
        // unsigned one, and each kind needs its own accessor before it becomes a double.
        const double s = score.kind() == json::Kind::float64 ? score.as_float64()
                         : score.kind() == json::Kind::signed_integer
                             ? static_cast<double>(score.as_signed())
                             : static_cast<double>(score.as_unsigned());
        out.vocab.push_back({entry.as_array()[0].as_string(), id++, s});
    }
    return {};
}

std::expected<void, std::string> tokenizer_read_merges(const json::Value & merges, TokenizerJson & out) {
    if (!merges.is_array()) {
        return std::unexpected("tokenizer.json: model.merges is not a list");
    }
    for (const auto & m : merges.as_array()) {
        if (m.is_string()) {
            out.merges.push_back(m.as_string());
        } else if (m.is_array() && m.as_array().size() == 2 && m.as_array()[0].is_string() &&
                   m.as_array()[1].is_string()) {
            // Newer files list a merge as a pair, so ["a", "b"] becomes "a b", the same text the
            // older form holds directly.
            out.merges.push_back(m.as_array()[0].as_string() + " " + m.as_array()[1].as_string());
        } else {
            return std::unexpected("tokenizer.json: a merge is neither a text nor a pair of texts");
        }
    }
    return {};
}

} // namespace

std::expected<TokenizerJson, std::string> read_tokenizer_json(const std::filesystem::path & path) {
    auto file = read_json_file(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    const json::Value * model = member(file->root, "model");
    if (model == nullptr || !model->is_object()) {
        return std::unexpected("tokenizer.json has no model");
    }
    TokenizerJson out;
    auto type = string_member_or(*file, *model, "type", "");
    if (!type) {
        return std::unexpected(type.error());
    }
    out.model_type = *type;
    // Vocabulary and merges may be absent, which leaves their lists empty. Once present, they must
    // be well formed.
    if (const json::Value * vocab = member(*model, "vocab")) {
        if (auto ok = tokenizer_read_vocab(*vocab, out); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (const json::Value * merges = member(*model, "merges")) {
        if (auto ok = tokenizer_read_merges(*merges, out); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // An unknown token that is not a text, such as null, is passed over and leaves the field
    // empty.
    if (const json::Value * unk = member(*model, "unk_token"); unk != nullptr && unk->is_string()) {
        out.unk_token = unk->as_string();
    }
    if (const json::Value * unk = member(*model, "unk_id")) {
        // An id that token_id refuses leaves unk_id empty instead of failing the file, unlike the
        // ids of pieces and added tokens.
        out.unk_id = token_id(*unk);
    }
    if (const json::Value * added = member(file->root, "added_tokens")) {
        if (!added->is_array()) {
            return std::unexpected("tokenizer.json: added_tokens is not a list");
        }
        for (const auto & a : added->as_array()) {
            const json::Value * id = member(a, "id");
            const json::Value * content = member(a, "content");
            const json::Value * special = member(a, "special");
            if (id == nullptr || !token_id(*id) || content == nullptr || !content->is_string()) {
                return std::unexpected("tokenizer.json: an added token lacks a valid id or content");
            }
            // A missing "special", or one that is not a boolean, counts as false.
            out.added.push_back({*token_id(*id), content->as_string(),
                                 special != nullptr && special->is_bool() && special->as_bool()});
        }
    }
    return out;
}

// Fills one slot per id, first from the vocabulary and then from the added tokens, and this order
// is what lets an added token win. Within one list a later entry with the same id replaces an
// earlier one. Ids at or above the count are skipped.
std::vector<std::optional<std::string>> TokenizerJson::pieces_by_id(std::size_t count) const {
    std::vector<std::optional<std::string>> pieces(count);
    for (const auto & v : vocab) {
        // As an unsigned number a negative id becomes huge, so this one comparison keeps both ends
        // of the range out of the table.
        if (static_cast<std::uint64_t>(v.id) < count) {
            pieces[static_cast<std::size_t>(v.id)] = v.piece;
        }
    }
    for (const auto & a : added) {
        if (static_cast<std::uint64_t>(a.id) < count) {
            pieces[static_cast<std::size_t>(a.id)] = a.content;
        }
    }
    return pieces;
}

} // namespace sonvera::model_convert
