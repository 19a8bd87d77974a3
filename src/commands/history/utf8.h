#pragma once

#include <string_view>

namespace sonvera::commands {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

} // namespace sonvera::commands
