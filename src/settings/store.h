#pragma once

#include "settings/records.h"
#include "settings/secret_store.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::settings {

inline constexpr std::string_view settings_store_file_name = "settings_store.json";
inline constexpr std::string_view secret_service_name = "org.sonvera.Sonvera";

// What loading and saving the settings need of the rest of the application.
struct SettingsEnvironment {
    std::filesystem::path store_path;          // see settings_store_path
    SecretStore * secrets = nullptr;           // API keys, one item per provider
    std::vector<std::string> system_languages; // the preferred-language list, read once per process
    // Whether a normalised language code is one some speech model of the catalog supports; when empty,
    // every code counts as supported.
    std::function<bool(std::string_view)> is_supported_language_code;
    // Applied once to the record of a fresh installation, under the settings lock: the defaults this
    // desktop session needs in place of the built-in ones.
    std::function<void(AppSettings &)> fresh_record_defaults;
};

// "settings_store.json" in the portable data folder when there is one, else in the data directory.
std::filesystem::path settings_store_path(const std::filesystem::path & app_data_dir,
                                          const std::optional<std::filesystem::path> & portable_data_dir);

// The environment of the running application: the store file by the rule above, the system's preferred
// languages as read once per process, and the given secret store and supported-language check.
SettingsEnvironment
make_settings_environment(const std::filesystem::path & app_data_dir,
                          const std::optional<std::filesystem::path> & portable_data_dir,
                          SecretStore & secrets,
                          std::function<bool(std::string_view)> is_supported_language_code);

// A complete, valid record whatever the file holds: read leniently, salvaged field by field, migrated,
// missing bindings and providers added, written back when anything changed, API keys filled in from the
// secret store. Fails only when the store cannot be opened ("Failed to initialize store: ...").
std::expected<AppSettings, std::string> get_settings(const SettingsEnvironment & env);

// Saves the whole record: API keys into the secret store (an empty key deletes the item), the stored
// form into the file. A key that an older file holds stays there while the secret store refuses it. The
// error names what failed; the in-memory store is updated regardless.
std::expected<void, std::string> write_settings(const SettingsEnvironment & env,
                                                const AppSettings & settings);

// Load, change and save under the one process-wide settings lock, so no concurrent change is lost. The
// lock also covers each get_settings and write_settings alone; `change` must not call either of them.
std::expected<void, std::string> update_settings(const SettingsEnvironment & env,
                                                 const std::function<void(AppSettings &)> & change);

// As update_settings, but `change` may refuse with an error text; then nothing is written and that text
// is the answer.
std::expected<void, std::string>
try_update_settings(const SettingsEnvironment & env,
                    const std::function<std::expected<void, std::string>(AppSettings &)> & change);

} // namespace sonvera::settings
