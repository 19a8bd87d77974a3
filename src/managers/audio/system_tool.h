#pragma once

// Runs a system tool with an argument list (never through a shell) and collects its standard output.

#include <expected>
#include <string>
#include <vector>

namespace sonvera::audio {

struct ToolResult {
    int exit_status = -1; // -1 when it did not exit normally
    std::string output;
};

// Fails with the reason when the tool cannot be started.
std::expected<ToolResult, std::string> run_system_tool(const std::vector<std::string> & argv);

} // namespace sonvera::audio
