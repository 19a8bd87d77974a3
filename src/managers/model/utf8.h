#pragma once

#include <string>
#include <string_view>

namespace sonvera::models {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one for each maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

} // namespace sonvera::models
