#pragma once
// UTF-8 checks for text that comes from outside (files, pipes, servers, the system).

#include <string>
#include <string_view>

namespace sonvera::utf8 {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past U+10FFFF.
bool is_valid(std::string_view bytes);

// The bytes with each maximal invalid subpart replaced by U+FFFD.
std::string lossy(std::string_view bytes);

} // namespace sonvera::utf8
