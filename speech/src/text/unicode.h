#pragma once

// What the tokenizer needs of Unicode: a strict UTF-8 codec, code-point classes, the byte-level
// alphabet of byte-level BPE vocabularies, and the pre-tokenizers that split text into pieces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmex::unicode {

inline constexpr uint16_t flag_undefined = 0x001;
inline constexpr uint16_t flag_number = 0x002;
inline constexpr uint16_t flag_letter = 0x004;
inline constexpr uint16_t flag_separator = 0x008;
inline constexpr uint16_t flag_mark = 0x010;
inline constexpr uint16_t flag_punctuation = 0x020;
inline constexpr uint16_t flag_symbol = 0x040;
inline constexpr uint16_t flag_control = 0x080;
inline constexpr uint16_t flag_whitespace = 0x100;

// Decodes the code point at `pos` and advances `pos` past it. Throws std::invalid_argument on a
// malformed or cut-short sequence.
uint32_t decode_utf8(std::string_view text, size_t & pos);
std::vector<uint32_t> to_codepoints(std::string_view text);
// Throws std::invalid_argument above U+10FFFF.
std::string append_utf8(uint32_t codepoint);
// The length a sequence starting with `byte` would have, from its high four bits.
size_t utf8_sequence_length(uint8_t byte);

uint16_t codepoint_flags(uint32_t codepoint);

// The GPT-2 byte-to-unicode mapping.
const std::string & byte_to_char(uint8_t byte);
// The byte that one byte-level character stands for, or -1.
int32_t byte_of_char(std::string_view character);

// Pre-tokenizers: text in, pieces out, in text order. Malformed UTF-8 throws std::invalid_argument.
std::vector<std::string> split_gpt2(std::string_view text); // byte-level pieces
std::vector<std::string> split_raw(std::string_view text);  // GPT-2 rules, UTF-8 pieces
std::vector<std::string> split_qwen2(std::string_view text);
std::vector<std::string> split_granite(std::string_view text);
std::vector<std::string> split_tekken(std::string_view text);

// Piece ends (exclusive code-point positions) under the GPT-2 rules.
std::vector<size_t> split_gpt2_ends(const std::vector<uint32_t> & cps);
// The tekken word matchers at position s; nothing when they do not match.
std::optional<size_t> match_lower_tail(const std::vector<uint32_t> & cps, size_t s);
std::optional<size_t> match_upper_head(const std::vector<uint32_t> & cps, size_t s);

} // namespace murmex::unicode
