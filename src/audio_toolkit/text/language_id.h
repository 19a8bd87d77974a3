#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sonvera::audio_toolkit {

// The most likely language of a text as a two-letter ISO 639-1 code, among `allowed` (codes compared
// by their primary subtag; empty allows any language), or none.
std::optional<std::string> identify_text_language(std::string_view text,
                                                  std::span<const std::string> allowed);

} // namespace sonvera::audio_toolkit
