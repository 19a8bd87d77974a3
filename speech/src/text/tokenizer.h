#pragma once

// A model's vocabulary: token pieces, token types, special ids and, for byte-level vocabularies, the
// BPE merge ranks. Filled once while the model loads, read-only afterwards.

#include "murmex.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct gguf_context;

namespace murmex {

inline constexpr int32_t token_type_unknown = 2;
inline constexpr int32_t token_type_control = 3;

// Kinds of vocabulary.
inline constexpr int32_t tokenizer_kind_marked = 0;     // "▁" word marks and <0xNN> byte pieces
inline constexpr int32_t tokenizer_kind_byte_level = 1; // every byte one printable character
inline constexpr int32_t tokenizer_kind_raw = 2;        // the bytes themselves

class Tokenizer {
public:
    murmex_status load(const gguf_context * ctx);
    murmex_status load_raw_vocab(std::vector<std::string> raw_pieces, int32_t unknown, int32_t bos,
                                 int32_t eos, int32_t blank);
    void add_piece(std::string text, int32_t id);

    const std::string & token_to_piece(int32_t id) const;
    int32_t piece_to_id(const std::string & text) const;
    bool is_control(int32_t id) const;
    bool is_special(int32_t id) const;
    bool can_encode() const;
    std::string decode(const int32_t * ids, int32_t count) const;

    // Byte-level BPE (kind 1) or raw-piece BPE (kind 2). Malformed UTF-8 throws std::invalid_argument.
    murmex_status encode(const std::string & text, std::vector<int32_t> & out) const;
    // Kind 0, restricted to ids in [first_id, end_id).
    murmex_status encode_unigram(const std::string & text, std::vector<int32_t> & out, int32_t first_id,
                                 int32_t end_id, bool collapse_spaces) const;

    std::string model;
    std::string pre;
    int32_t kind = tokenizer_kind_marked;
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::unordered_map<std::string, int32_t> piece_ids;
    std::unordered_map<std::string, int32_t> added_ids;
    std::unordered_map<std::string, int32_t> merge_ranks;
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

private:
    void index_pieces();
    murmex_status encode_piece(const std::string & piece, std::vector<int32_t> & out) const;
};

// The key of a merge in `merge_ranks`: left part, the byte 0x1F, right part.
std::string merge_key(std::string_view left, std::string_view right);

} // namespace murmex
