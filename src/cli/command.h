#pragma once

#include <span>
#include <string_view>

namespace sonvera::cli {

enum class OptionKind { flag, text, path, unsigned_integer };

struct OptionDescription {
    std::string_view long_name;
    std::string_view value_name; // empty for flags
    OptionKind kind;
    std::string_view help;
};

// What the parser works from: the program name of the usage line, the about text and the options in the
// order the help lists them. Only long options; "-h" and "--help" are the parser's own.
struct CommandDescription {
    std::string_view program_name;
    std::string_view about;
    std::span<const OptionDescription> options;
};

const CommandDescription & build_cli_command();

} // namespace sonvera::cli
