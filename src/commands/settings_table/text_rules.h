#pragma once
// The checks and normalisations of single settings.

#include "settings/enums.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::commands {

// A free-string choice: the variant whose name matches byte for byte, else `fallback` with one warn line
// (`warning` with the text in place of "{}").
template <class E> E lenient_choice(std::string_view text, E fallback, std::string_view warning);

// Without white space (every Unicode White_Space character) at either end; the text is valid UTF-8.
std::string trim_unicode_white_space(std::string_view text);

// A path that paste may run: an absolute path to an existing regular file the process may execute.
std::expected<void, std::string> check_external_script(const std::string & path);

} // namespace sonvera::commands
