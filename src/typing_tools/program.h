#pragma once
// One typing or clipboard program run the safe way: found on PATH, started from its argument vector
// (never through a shell), the text on its standard input, its errors kept for the message, and a
// time limit after which it is killed with its process group.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::typing_tools {

using Result = std::expected<void, std::string>;

struct ProgramRun {
    std::vector<std::string> argv; // argv[0] is the program's name, looked up on PATH
    std::string input;             // written to its standard input
    std::chrono::milliseconds time_limit{10000};
    // Whether its output is read: false for a program that leaves a server behind holding its output
    // open (wl-copy), whose output then goes to the null device.
    bool capture_output = true;
};

struct ProgramOutput {
    std::string standard_output;
};

// The absolute path of an executable `name` on PATH, if any.
std::optional<std::string> find_program(std::string_view name);

// Errors: "'{name}' is not installed", "'{name}' could not start: {why}",
// "'{name}' failed with exit status {n}: {first line of its errors}", "'{name}' was ended by signal {n}",
// "'{name}' did not finish within {s} s".
std::expected<ProgramOutput, std::string> run_program(const ProgramRun & run);

} // namespace sonvera::typing_tools
