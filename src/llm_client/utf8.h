#pragma once

#include <string>
#include <string_view>

namespace sonvera::llm_client {

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

} // namespace sonvera::llm_client
