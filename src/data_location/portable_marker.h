#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace sonvera::data_location {

// Whether the marker's text, leading and trailing white space removed, begins with the magic text.
bool marker_text_is_valid(std::string_view text);

// The portable decision for an executable in `executable_dir`, with every side effect but the
// environment: creates "Data", upgrades a legacy marker and writes the lines through `print_line`.
// The caller points HF_HOME at the answer's "huggingface" folder.
std::optional<std::filesystem::path>
decide_portable_mode(const std::filesystem::path & executable_dir,
                     const std::function<void(std::string_view line)> & print_line);

} // namespace sonvera::data_location
