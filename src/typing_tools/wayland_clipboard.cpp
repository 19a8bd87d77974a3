#include "typing_tools/wayland_clipboard.h"

namespace sonvera::typing_tools {
namespace {

constexpr std::chrono::milliseconds clipboard_time_limit{5000};
constexpr const char * text_type = "text/plain;charset=utf-8";

} // namespace

std::expected<std::optional<std::string>, std::string> read_wayland_clipboard_text() {
    if (!find_program("wl-paste"))
        return std::unexpected(std::string("'wl-paste' is not installed"));
    // Without text on the clipboard wl-paste ends with a failure; that is "no text", not an error.
    auto read = run_program({{"wl-paste", "--no-newline", "--type", "text"}, {}, clipboard_time_limit});
    if (!read)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(read->standard_output));
}

Result write_wayland_clipboard_text(std::string_view text) {
    // wl-copy leaves a server behind that offers the text and holds its output open.
    auto written = run_program({{"wl-copy", "--type", text_type},
                                std::string(text),
                                clipboard_time_limit,
                                /*capture_output=*/false});
    if (!written)
        return std::unexpected(written.error());
    return {};
}

Result clear_wayland_clipboard() {
    auto cleared = run_program({{"wl-copy", "--clear"}, {}, clipboard_time_limit, false});
    if (!cleared)
        return std::unexpected(cleared.error());
    return {};
}

} // namespace sonvera::typing_tools
