#pragma once

#include "cli/cli_args.h"

#include <span>
#include <string>
#include <variant>

namespace sonvera::cli {

// "-h" or "--help": the text to print on standard output before exiting with 0.
struct HelpRequested {
    std::string text;
};

// The message, the usage line and a hint, ready for standard error; the process exits with 2.
struct ParseError {
    std::string text;
};

using ParseOutcome = std::variant<CliArgs, HelpRequested, ParseError>;

// `arguments` excludes the program path. Values stay the bytes the system passed.
ParseOutcome parse_command_line(std::span<const char * const> arguments);

std::string help_text();
std::string usage_line();

} // namespace sonvera::cli
