#pragma once

#include <string>
#include <string_view>

namespace sonvera::engine_supervisor {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

} // namespace sonvera::engine_supervisor
