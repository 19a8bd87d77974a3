#pragma once

#include <string>
#include <vector>

namespace sonvera::history::testing {

struct ProgramResult {
    int exit_code = -1;
    std::string output; // standard output
};

// Runs a program with a fixed argv (no shell), adding `environment` ("NAME=value") to ours and
// feeding it no input.
ProgramResult run_program(const std::vector<std::string> & argv,
                          const std::vector<std::string> & environment = {});

} // namespace sonvera::history::testing
