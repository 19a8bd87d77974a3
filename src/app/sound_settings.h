#pragma once
// Where the desktop's own sound settings open: the microphone's access is a sound-server matter here.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::app {

// Whether a program of that name can be started (found on PATH).
using ProgramFinder = std::function<bool(std::string_view program)>;
bool program_on_path(std::string_view program);

// The command that opens the sound settings of the desktop named by XDG_CURRENT_DESKTOP (a list separated
// by colons), else of any known mixer that is installed; none when nothing known is installed.
std::optional<std::vector<std::string>> sound_settings_command(std::string_view current_desktop,
                                                               const ProgramFinder & installed);

} // namespace sonvera::app
