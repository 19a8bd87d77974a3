#pragma once

// The generated Unicode data (unicode_class_table.cpp): code-point class ranges and White_Space.

#include <cstddef>
#include <cstdint>

namespace murmex::unicode {

struct CodepointRange {
    uint32_t first; // the flags hold from here up to the next row's first code point
    uint16_t flags;
};

inline constexpr size_t codepoint_range_count = 2273;
inline constexpr size_t whitespace_codepoint_count = 25;

extern const CodepointRange codepoint_ranges[codepoint_range_count];
extern const uint32_t whitespace_codepoints[whitespace_codepoint_count];

} // namespace murmex::unicode
