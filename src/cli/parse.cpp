/*
 * Turns the program's arguments into a `CliArgs` record, a help request or an error text.
 * `parse_command_line` walks the arguments from left to right, finds each option in the command
 * table, and passes it to `set_flag` or `set_value`; the first help request or error ends the
 * walk, so nothing after it is looked at. Error and help texts take their labels from the same
 * table. Arguments and values quoted in a message pass through `shown` first.
 */
#include "cli/parse.h"

#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sonvera::cli {
namespace {

// Decodes each sequence to its code point and checks that too, since well-formed bit patterns can
// still be overlong, a surrogate or beyond U+10FFFF. An empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            point = lead & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at `i + extra`, so that index must exist: a lone 0xC3
        // gives 0 + 1 >= 1 and is refused.
        if (i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Indexed by the number of continuation bytes, this is the smallest code point that needs
        // that length. The bytes C0 80 decode to 0, which is below 0x80, so this overlong form is
        // refused.
        constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (point < smallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Decimal digits with an optional leading "+"; no sign "-", no blanks, nothing beyond 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // `from_chars` does not accept a plus sign itself. "+3" becomes "3" here, while a bare "+"
    // becomes empty and is refused below.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Validity is judged for the whole text, so one bad sequence makes every byte from 0x80 up appear
// escaped: "é" stays as it is, but followed by 0xFF it comes out as \xc3\xa9\xff.
std::string shown(std::string_view text) {
    // Bytes that are not text are shown escaped, never written raw into the terminal.
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && !valid_utf8(text)))
            out += fmt::format("\\x{:02x}", byte);
        else
            out += c;
    }
    return out;
}

std::string option_label(const OptionDescription & option) {
    if (option.value_name.empty())
        return fmt::format("--{}", option.long_name);
    return fmt::format("--{} <{}>", option.long_name, option.value_name);
}

ParseError error(std::string_view message) {
    return {fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line())};
}

// Matches the full name only, so "--list" finds nothing although two options begin with it. The
// pointer refers to the static command table.
const OptionDescription * find_option(std::string_view name) {
    for (const OptionDescription & option : build_cli_command().options)
        if (option.long_name == name)
            return &option;
    return nullptr;
}

// A flag in the table without a branch here would be accepted and then have no effect.
void set_flag(CliArgs & args, std::string_view name) {
    if (name == "start-hidden")
        args.start_hidden = true;
    else if (name == "no-tray")
        args.no_tray = true;
    else if (name == "toggle-transcription")
        args.toggle_transcription = true;
    else if (name == "toggle-post-process")
        args.toggle_post_process = true;
    else if (name == "cancel")
        args.cancel = true;
    else if (name == "debug")
        args.debug = true;
    else if (name == "list-devices")
        args.list_devices = true;
    else if (name == "list-models")
        args.list_models = true;
    else if (name == "json")
        args.json = true;
}

// Stores one value; answers an error message when the value does not fit the option.
std::optional<std::string> set_value(CliArgs & args, const OptionDescription & option,
                                     std::string_view value) {
    const std::string_view name = option.long_name;
    if (option.kind == OptionKind::unsigned_integer) {
        const auto number = parse_unsigned(value);
        if (!number)
            return fmt::format("invalid value '{}' for '{}': expected a whole number from 0 to {}",
                               shown(value), option_label(option), UINT64_MAX);
        (name == "repeat" ? args.repeat : args.device_index) = *number;
        return std::nullopt;
    }
    // Path and text have one option each, so the kind alone picks the field. The path is stored
    // unchecked, while the model id has to be UTF-8.
    if (option.kind == OptionKind::path) {
        args.transcribe_file = std::string(value);
        return std::nullopt;
    }
    if (!valid_utf8(value))
        return fmt::format("invalid UTF-8 was detected in the value of '{}'", option_label(option));
    args.model = std::string(value);
    return std::nullopt;
}

} // namespace

std::string usage_line() {
    return fmt::format("Usage: {} [OPTIONS]", build_cli_command().program_name);
}

std::string help_text() {
    const CommandDescription & command = build_cli_command();
    std::vector<std::pair<std::string, std::string_view>> rows;
    for (const OptionDescription & option : command.options)
        rows.emplace_back("      " + option_label(option), option.help);
    rows.emplace_back("  -h, --help", "Print help");
    // The longest label is "--transcribe-file <WAV>" with its six leading blanks, 29 characters,
    // so each help text starts after 31.
    std::size_t width = 0;
    for (const auto & [label, help] : rows)
        width = std::max(width, label.size());
    std::string text = fmt::format("{}\n\n{}\n\nOptions:\n", command.about, usage_line());
    for (const auto & [label, help] : rows)
        text += fmt::format("{:<{}}  {}\n", label, width, help);
    return text;
}

ParseOutcome parse_command_line(std::span<const char * const> arguments) {
    CliArgs args;
    std::vector<std::string_view> seen;
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // An empty argument and a lone "-" fail the length test. After "--" every further argument
        // is refused, as there are no positional ones.
        if (options_ended || argument.size() < 2 || argument.front() != '-')
            return error(fmt::format("unexpected argument '{}' found", shown(argument)));
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        if (argument == "-h" || argument == "--help")
            return HelpRequested{help_text()};
        if (!argument.starts_with("--"))
            return error(fmt::format("unexpected argument '{}' found", shown(argument)));

        const std::string_view body = argument.substr(2);
        // Splits at the first equals sign, so "--model=x=y" gives the value "x=y"; without one,
        // `npos` makes the name the whole body.
        const std::size_t equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        const OptionDescription * option = find_option(name);
        if (option == nullptr)
            return error(fmt::format("unexpected argument '{}' found", shown(argument)));
        if (std::find(seen.begin(), seen.end(), option->long_name) != seen.end())
            return error(
                fmt::format("the argument '{}' cannot be used multiple times", option_label(*option)));
        seen.push_back(option->long_name);

        if (option->kind == OptionKind::flag) {
            if (equals != std::string_view::npos)
                return error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                         shown(body.substr(equals + 1)), name));
            set_flag(args, name);
            continue;
        }
        std::string_view value;
        if (equals != std::string_view::npos) {
            // An attached value may begin with a dash, unlike a separate one: "--model=-x" is
            // stored, while "--model -x" is an error.
            value = body.substr(equals + 1);
        } else {
            // A following option is not taken as the value; "-" alone is a value.
            const bool has_value =
                i + 1 < arguments.size() && !(std::string_view(arguments[i + 1]).starts_with('-') &&
                                              std::string_view(arguments[i + 1]) != "-");
            if (!has_value)
                return error(
                    fmt::format("a value is required for '{}' but none was supplied", option_label(*option)));
            value = arguments[++i];
        }
        if (auto problem = set_value(args, *option, value))
            return error(*problem);
    }
    return args;
}

} // namespace sonvera::cli
