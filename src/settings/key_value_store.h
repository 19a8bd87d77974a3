#pragma once

#include "json/value.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::settings {

// A JSON object kept in memory and in one file. Opening the same path again in this process yields the
// same store. Every set replaces the value for every later get at once and saves the whole file
// atomically (temporary file, fsync, rename). A file that is not a JSON object when the store opens it
// is kept beside it as "<name>.bak"; the store starts with the members that could still be read from
// it (written back at once), or empty.
class KeyValueStore {
public:
    static std::expected<std::shared_ptr<KeyValueStore>, std::string>
    open(const std::filesystem::path & path);

    std::optional<json::Value> get(std::string_view key) const;
    // The value is in memory whatever happens; the error says the file could not be written.
    std::expected<void, std::string> set(std::string_view key, json::Value value);
    // Removes one key (false when it was not there) or every key, and saves the file.
    std::expected<bool, std::string> erase(std::string_view key);
    std::expected<void, std::string> clear();
    // Every member, in the order they were added.
    json::Object entries() const;
    // Forgets what is in memory and reads the file again.
    std::expected<void, std::string> reload();
    // Copies the file as it is on disk to "<name>.bak" (before a repair overwrites it).
    std::expected<void, std::string> back_up() const;

    const std::filesystem::path & path() const { return path_; }
    // Where opening kept a file it could not read; none when the file was read (or absent).
    std::optional<std::filesystem::path> kept_unreadable_as() const;
    // Whether some members of that file were read back (else the store started empty).
    bool partly_read() const;

    explicit KeyValueStore(std::filesystem::path path) : path_(std::move(path)) {}

private:
    std::expected<void, std::string> load();
    std::expected<void, std::string> save_locked() const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    json::Object entries_;
    std::optional<std::filesystem::path> kept_unreadable_as_;
    bool partly_read_ = false;
};

// Removes the "<name>.tmp-<pid>" files that writes of processes no longer running left beside `path`.
void remove_stale_temporaries(const std::filesystem::path & path);

// Writes `contents` to `path` so that the file holds either the old or the new text after a crash.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path & path,
                                                       std::string_view contents);

} // namespace sonvera::settings
