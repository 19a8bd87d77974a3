#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonvera::http {

// "https://host:port" of an absolute http or https URL, the port always written, the host lower-cased;
// none for anything else. Two URLs share an origin exactly when these texts are equal.
std::optional<std::string> origin_of(std::string_view url);

// The URL with its user, password, query and fragment removed, for log lines.
std::string loggable_url(std::string_view url);

} // namespace sonvera::http
