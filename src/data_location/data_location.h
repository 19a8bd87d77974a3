#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::data_location {

inline constexpr std::string_view app_identifier = "org.sonvera.Sonvera";
inline constexpr std::string_view portable_marker_name = "portable";
inline constexpr std::string_view portable_data_name = "Data";
inline constexpr std::string_view portable_magic = "Tarvo Portable Mode";

// Records HF_HOME as the process found it; only the first call counts.
void record_startup_hf_home();
std::optional<std::string> startup_hf_home();

// Decides portable mode for this process from the marker beside the executable; runs at most once and
// answers the "Data" folder in portable mode. May create "Data", rewrite the marker, set HF_HOME and
// write its lines to standard error.
std::optional<std::filesystem::path> detect_portable_mode();
// The decision, without ever making it; absent before detect_portable_mode ran.
std::optional<std::filesystem::path> portable_data_dir();
bool is_portable();

// The application's data folder: the portable one, or $XDG_DATA_HOME/<identifier> (by default
// ~/.local/share/<identifier>). Not created here.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();
// "logs" in the portable data folder, or in the application's data folder.
std::expected<std::filesystem::path, std::string> resolve_log_dir();

// The folder holding the bundled "resources/" for an executable in `executable_dir`: that folder itself in a
// build tree, <prefix>/share/sonvera once installed into <prefix>/bin.
std::filesystem::path resource_dir_for(const std::filesystem::path & executable_dir);
// The same for this process's executable; empty when it cannot be resolved.
std::filesystem::path resolve_resource_dir();

} // namespace sonvera::data_location
