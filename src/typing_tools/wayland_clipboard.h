#pragma once
// The Wayland clipboard through wl-clipboard's wl-paste and wl-copy, which use the compositor's
// data-control protocol where it offers one.

#include "typing_tools/program.h"

#include <optional>
#include <string>
#include <string_view>

namespace sonvera::typing_tools {

// The clipboard's text; none when it holds no text (empty, or only other kinds of content).
// Error: "'wl-paste' is not installed", or a failed run.
std::expected<std::optional<std::string>, std::string> read_wayland_clipboard_text();

// Errors: "'wl-copy' is not installed", or a failed run.
Result write_wayland_clipboard_text(std::string_view text);

Result clear_wayland_clipboard();

} // namespace sonvera::typing_tools
