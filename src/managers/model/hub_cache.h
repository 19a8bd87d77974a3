#pragma once

#include "catalog/catalog_entries.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::models {

// What decides where the model hub's local cache is.
struct HubCacheEnvironment {
    std::optional<std::string> hf_home;          // HF_HOME now
    std::optional<std::string> hf_home_at_start; // HF_HOME as the process found it
    bool portable = false;
    std::optional<std::filesystem::path> home; // the user's home directory
};

// HF_HOME (when it is valid UTF-8 and not empty) and the home directory, read now.
HubCacheEnvironment current_hub_cache_environment(std::optional<std::string> hf_home_at_start, bool portable);

// The cache the hub client uses now, then, in portable mode, the user's ordinary cache when it differs.
std::vector<std::filesystem::path> hub_cache_roots(const HubCacheEnvironment & env);

// "models--org--name" for "org/name".
std::string hub_repo_folder_name(std::string_view repo_id);

// The trimmed content of refs/<name>, or none.
std::optional<std::string> read_hub_ref(const std::filesystem::path & refs_dir, std::string_view name);

// Snapshot folders of the repository across the roots: the pinned revision first, then the one "main"
// points to, then any other; within a rank the earlier root first. Snapshot folders that are symbolic
// links are not taken.
std::vector<std::filesystem::path> hub_snapshot_dirs(std::span<const std::filesystem::path> roots,
                                                     std::string_view repo_id, std::string_view revision);

// The file in each snapshot folder, kept when it is a regular file or a symbolic link (even dangling).
std::vector<std::filesystem::path> hub_cache_candidates(std::span<const std::filesystem::path> roots,
                                                        std::string_view repo_id, std::string_view revision,
                                                        std::string_view filename);

// The first candidate that is a regular file, following links.
std::optional<std::filesystem::path> first_existing_file(std::span<const std::filesystem::path> roots,
                                                         std::string_view repo_id, std::string_view revision,
                                                         std::string_view filename);

// True when the file belongs to a catalog entry of that repository and is not its default file.
bool is_non_default_catalog_file(std::span<const catalog::CatalogEntry> entries, std::string_view repo_id,
                                 std::string_view filename);
bool is_non_default_catalog_file(std::string_view repo_id, std::string_view filename);

} // namespace sonvera::models
