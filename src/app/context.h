#pragma once
// The application's compiled context: identity, the pages, their security policy and the plugin access
// table of the two windows.

#include <desktop/app.h>

#include <expected>
#include <filesystem>
#include <string>

namespace sonvera::app {

inline constexpr const char * product_name = "Sonvera";
inline constexpr const char * app_version = "1.0.2";
inline constexpr const char * bundle_identifier = "org.sonvera.Sonvera";
inline constexpr const char * main_window_label = "main";
inline constexpr const char * overlay_window_label = "recording_overlay";

// Scripts and styles only from our own pages; no plugins, frames or foreign connections.
std::string content_security_policy();

// Which plugin commands each window may call, with the fs and opener scopes.
desktop::AccessTable access_table();

struct DataLocation {
    std::filesystem::path app_data_dir; // the portable "Data" folder or "$XDG_DATA_HOME/org.sonvera.Sonvera"
    std::filesystem::path log_dir;
    std::filesystem::path resource_dir;
};
// The resolved data and log folders; portable mode must have been decided before.
std::expected<DataLocation, std::string> default_data_location();

desktop::Context generate_context(desktop::AssetResolver assets, const DataLocation & location);

} // namespace sonvera::app
