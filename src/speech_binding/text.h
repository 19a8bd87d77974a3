#pragma once

// Texts across the C interface: the library's texts become UTF-8 strings (invalid sequences replaced by
// U+FFFD); ours become NUL-terminated texts, refused when they hold a NUL.

#include "speech_binding/binding_error.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::murmex_cpp {

// Null becomes the empty string.
std::string from_c_text(const char * text);
// Null and the empty text both become absent.
std::optional<std::string> optional_from_c_text(const char * text);

// The text itself, checked for NUL; its c_str() is what the library receives.
std::expected<std::string, BindingError> to_c_text(std::string_view text);

// A checked optional text: the library receives c_str() or null.
struct OptionalCText {
    std::optional<std::string> text;
    const char * get() const { return text ? text->c_str() : nullptr; }
};
std::expected<OptionalCText, BindingError> to_c_text(const std::optional<std::string> & text);

} // namespace sonvera::murmex_cpp
