/*
 * Fills a vocabulary from GGUF metadata or from a plain list of pieces, then maps pieces to ids
 * and ids back to text. Loading picks the kind of vocabulary first, then reads and indexes the
 * pieces, because scores and token types are checked against the piece count. The kind later
 * selects how decode treats a piece. Extra pieces live in a map of their own that indexing clears,
 * so they have to be added after loading.
 */
#include "text/tokenizer.h"

#include "core/kv_readers.h"
#include "core/log.h"
#include "text/unicode.h"

#include <gguf.h>

#include <cstring>

namespace murmex {
namespace {

// The readers' results are compared with these two; any other value is handled as a failed read.
constexpr int kv_absent = 0;
constexpr int kv_read = 1;

constexpr std::string_view tokenizer_word_mark = "\xE2\x96\x81";

// Allocated once and not freed, so references to it stay valid even while static objects are
// destroyed at exit.
const std::string & shared_empty_piece() {
    static const std::string * const empty = new std::string();
    return *empty;
}

// A numeric array key read straight from the metadata: absent leaves `out` alone (true), a wrong
// element type or unreadable data fails.
template <class T>
bool read_numeric_array(const gguf_context * ctx, const char * key, gguf_type element_type,
                        std::vector<T> & out, bool & present) {
    const int64_t i = gguf_find_key(ctx, key);
    present = i >= 0;
    if (!present) {
        return true;
    }
    // The element type must be checked before the copy below, which assumes that elements are
    // sizeof(T) bytes wide.
    if (gguf_get_kv_type(ctx, i) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, i) != element_type) {
        return false;
    }
    const size_t n = gguf_get_arr_n(ctx, i);
    const void * data = gguf_get_arr_data(ctx, i);
    if (n > 0 && data == nullptr) {
        return false;
    }
    out.resize(n);
    if (n > 0) {
        std::memcpy(out.data(), data, n * sizeof(T));
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A piece like "<0xE2>" becomes the single byte 14 * 16 + 2 = 226. Such a byte may be part of a
// longer UTF-8 character that is complete only once the following ids are decoded. With a non-hex
// digit the piece is copied as text.
void decode_marked_piece(const std::string & piece, std::string & out) {
    if (piece.size() == 6 && piece[0] == '<' && piece[1] == '0' && piece[2] == 'x' && piece[5] == '>') {
        const int hi = hex_digit(piece[3]);
        const int lo = hex_digit(piece[4]);
        if (hi >= 0 && lo >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            return;
        }
    }
    for (size_t i = 0; i < piece.size();) {
        // compare() shortens the range at the end of the piece, so a cut-off word mark does not
        // match and its bytes are copied as they are.
        if (piece.compare(i, tokenizer_word_mark.size(), tokenizer_word_mark) == 0) {
            out.push_back(' ');
            i += tokenizer_word_mark.size();
        } else {
            out.push_back(piece[i++]);
        }
    }
}

void decode_byte_level_piece(const std::string & piece, std::string & out) {
    for (size_t i = 0; i < piece.size();) {
        // Limited to the bytes left, so a truncated sequence cannot read past the piece.
        const size_t len =
            std::min(unicode::utf8_sequence_length(static_cast<uint8_t>(piece[i])), piece.size() - i);
        const std::string_view character(piece.data() + i, len);
        const int32_t byte = unicode::byte_of_char(character);
        if (byte >= 0) {
            out.push_back(static_cast<char>(byte));
        } else {
            // Characters that stand for no byte are kept unchanged.
            out.append(character);
        }
        i += len;
    }
}

} // namespace

// The separator keeps different splits of the same text apart: without it, "ab" + "c" and "a" +
// "bc" would share a key.
std::string merge_key(std::string_view left, std::string_view right) {
    std::string key;
    key.reserve(left.size() + 1 + right.size());
    key.append(left);
    key.push_back('\x1F');
    key.append(right);
    return key;
}

void Tokenizer::index_pieces() {
    piece_ids.clear();
    added_ids.clear();
    piece_ids.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        // emplace keeps the first entry, so a duplicated piece resolves to its lowest id.
        piece_ids.emplace(pieces[i], static_cast<int32_t>(i));
    }
}

// Stops at the first failure, with the fields read up to then already replaced. Pre-tokenizer
// name, scores, token types, merges and special ids may be absent; the model name and a non-empty
// token list are required.
murmex_status Tokenizer::load(const gguf_context * ctx) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (kv_try_string(ctx, "tokenizer.ggml.model", model) != kv_read) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (model == "unigram" || model == "bpe") {
        kind = tokenizer_kind_marked;
    } else if (model == "gpt2") {
        kind = tokenizer_kind_byte_level;
    } else if (model == "char") {
        kind = tokenizer_kind_raw;
    } else {
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }

    pre.clear();
    const int pre_found = kv_try_string(ctx, "tokenizer.ggml.pre", pre);
    if (pre_found == kv_absent) {
        pre = "qwen2";
    } else if (pre_found != kv_read) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }

    if (kv_try_string_array(ctx, "tokenizer.ggml.tokens", pieces) != kv_read || pieces.empty()) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    index_pieces();

    bool present = false;
    // When present, the array needs one entry per piece; is_control and is_special index the token
    // types by id.
    if (!read_numeric_array(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores, present) ||
        (present && scores.size() != pieces.size())) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (!read_numeric_array(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, token_types, present) ||
        (present && token_types.size() != pieces.size())) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }

    merge_ranks.clear();
    std::vector<std::string> merges;
    const int merges_found = kv_try_string_array(ctx, "tokenizer.ggml.merges", merges);
    if (merges_found != kv_absent && merges_found != kv_read) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    merge_ranks.reserve(merges.size());
    for (size_t j = 0; j < merges.size(); ++j) {
        const std::string & merge = merges[j];
        // The search starts at index 1 so that the left part has at least one byte. "th e" splits
        // at 2 into "th" and "e"; later spaces stay in the right part.
        const size_t split = merge.empty() ? std::string::npos : merge.find(' ', 1);
        if (split == std::string::npos) {
            log(MURMEX_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j,
                merge.c_str());
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        const std::string_view text(merge);
        // The rank is the position in the list, and a repeated merge keeps its first, lower rank.
        merge_ranks.emplace(merge_key(text.substr(0, split), text.substr(split + 1)),
                            static_cast<int32_t>(j));
    }

    // The references bind to the members, so the loop below writes straight into the tokenizer.
    const struct {
        const char * key;
        int32_t & id;
    } ids[] = {
        {"tokenizer.ggml.unknown_token_id", unknown_id},
        {"tokenizer.ggml.bos_token_id", bos_id},
        {"tokenizer.ggml.eos_token_id", eos_id},
        {"tokenizer.ggml.blank_token_id", blank_id},
    };
    for (const auto & entry : ids) {
        const int found = kv_try_int(ctx, entry.key, entry.id);
        if (found != kv_absent && found != kv_read) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return MURMEX_STATUS_OK;
}

// Refuses an empty list before touching any field. Model name, scores, token types and merges are
// cleared so that nothing from an earlier load remains; is_control is then false for every id.
murmex_status Tokenizer::load_raw_vocab(std::vector<std::string> raw_pieces, int32_t unknown, int32_t bos,
                                        int32_t eos, int32_t blank) {
    if (raw_pieces.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    pieces = std::move(raw_pieces);
    index_pieces();
    kind = tokenizer_kind_raw;
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    unknown_id = unknown;
    bos_id = bos;
    eos_id = eos;
    blank_id = blank;
    return MURMEX_STATUS_OK;
}

// A repeated text takes the newest id. The entry serves text-to-id lookup only: token_to_piece and
// decode read `pieces` and do not see it.
void Tokenizer::add_piece(std::string text, int32_t id) {
    added_ids.insert_or_assign(std::move(text), id);
}

const std::string & Tokenizer::token_to_piece(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) {
        return shared_empty_piece();
    }
    return pieces[id];
}

int32_t Tokenizer::piece_to_id(const std::string & text) const {
    // The loaded vocabulary comes first, so an added piece cannot override it.
    if (const auto it = piece_ids.find(text); it != piece_ids.end()) {
        return it->second;
    }
    if (const auto it = added_ids.find(text); it != added_ids.end()) {
        return it->second;
    }
    return -1;
}

bool Tokenizer::is_control(int32_t id) const {
    // token_types can be empty, so the bound is its own size and not that of `pieces`.
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[id] == token_type_control;
}

bool Tokenizer::is_special(int32_t id) const {
    // Must come before the comparison with unknown_id, which is -1 when unset and would match an
    // id of -1.
    if (id < 0) {
        return false;
    }
    if (static_cast<size_t>(id) < token_types.size() &&
        (token_types[id] == token_type_unknown || token_types[id] == token_type_control)) {
        return true;
    }
    return id == unknown_id || token_to_piece(id) == "<unk>";
}

// A gpt2 vocabulary needs merges, a raw one just pieces. Marked vocabularies give false.
bool Tokenizer::can_encode() const {
    return (model == "gpt2" && !merge_ranks.empty()) || (kind == tokenizer_kind_raw && !pieces.empty());
}

std::string Tokenizer::decode(const int32_t * ids, int32_t count) const {
    std::string out;
    if (ids == nullptr || count <= 0) {
        return out;
    }
    for (int32_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        // Ids outside the vocabulary add nothing to the text. Special tokens within it are not
        // filtered, so their pieces appear in the output.
        if (id < 0 || static_cast<size_t>(id) >= pieces.size()) {
            continue;
        }
        const std::string & piece = pieces[id];
        if (kind == tokenizer_kind_raw) {
            out += piece;
        } else if (kind == tokenizer_kind_byte_level) {
            decode_byte_level_piece(piece, out);
        } else {
            decode_marked_piece(piece, out);
        }
    }
    return out;
}

} // namespace murmex
