#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace sonvera::models {

// Removes a file or a symbolic link (never what it points to); a missing path gives false.
std::expected<bool, std::string> remove_file_if_exists(const std::filesystem::path & path);

// Whether a link in the snapshots folder, other than the targets, still resolves to the blob.
std::expected<bool, std::string> blob_referenced_elsewhere(const std::filesystem::path & snapshots_dir,
                                                           const std::filesystem::path & blob,
                                                           const std::set<std::filesystem::path> & targets);

// Removes the left-overs of a retired model in the models folder: each legacy path with the suffixes
// none, ".partial" and ".extracting". A folder goes with everything below it; a link only as a link.
std::expected<void, std::string> delete_retired_model_files(const std::filesystem::path & models_dir,
                                                            std::string_view model_id);

} // namespace sonvera::models
