#pragma once

#include <string>

namespace sonvera::http {

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(long status);

} // namespace sonvera::http
