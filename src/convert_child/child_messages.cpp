/*
 * Converts between the child's reports and single lines of text. The child's side encodes and the
 * parent decodes, so both functions must keep to the same words and spacing.
 */
#include "convert_child/child_messages.h"

#include <fmt/format.h>

#include <charconv>

namespace sonvera::convert_child {
namespace {

// The whole text must be digits; a trailing space or an overflow gives nothing.
std::optional<std::size_t> read_count(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

std::string encode_message(const ChildMessage & message) {
    if (const auto * progress = std::get_if<ProgressMessage>(&message))
        return fmt::format("progress {} {}\n", progress->done, progress->total);
    if (std::holds_alternative<DoneMessage>(message))
        return "done\n";
    std::string text = std::get<ErrorMessage>(message).text;
    // The parent splits at newlines, so one inside the text would cut the message in two.
    for (char & c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return "error " + text + "\n";
}

std::optional<ChildMessage> decode_message(std::string_view line) {
    if (line == "done")
        return DoneMessage{};
    if (line.starts_with("error "))
        return ErrorMessage{std::string(line.substr(6))};
    if (!line.starts_with("progress "))
        return std::nullopt;
    // For "progress 3 10" this leaves "3 10", which splits at the first space into 3 and 10.
    line.remove_prefix(9);
    const auto space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const auto done = read_count(line.substr(0, space));
    const auto total = read_count(line.substr(space + 1));
    if (!done || !total)
        return std::nullopt;
    return ProgressMessage{*done, *total};
}

} // namespace sonvera::convert_child
