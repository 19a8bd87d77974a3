/*
 * Keeps JSON objects in memory and mirrors each to its own file. KeyValueStore::open hands out one
 * shared store per normalized path, after clearing leftover temporaries and loading the file. From
 * then on mutex_ guards the members: set, erase and clear change memory first, then save the whole
 * object through save_locked and write_file_atomically while still holding the lock. Loading
 * renames a damaged file to the backup name, so the next save cannot overwrite it.
 */
#include "settings/key_value_store.h"

#include "settings/damaged_json.h"
#include "settings/log.h"
#include "json/reader.h"
#include "json/writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace sonvera::settings {
namespace {

// Larger files are not read: a settings store is a few kilobytes.
constexpr std::uintmax_t max_store_file_bytes = 16u << 20;

// Reads errno, so it must run before any cleanup call such as unlink, which could change it.
std::string system_error(std::string_view what, const std::filesystem::path & path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Owns one descriptor and closes it on every return path; a negative number means there is nothing
// to close. Copying is deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor & operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::filesystem::path backup_path(const std::filesystem::path & path) {
    std::filesystem::path backup = path;
    backup += ".bak";
    return backup;
}

// "<name>.tmp-<pid>" beside `path`: the pid, when the name is one of ours.
std::optional<pid_t> temporary_owner(const std::filesystem::path & path,
                                     const std::filesystem::path & candidate) {
    const std::string prefix = path.filename().string() + ".tmp-";
    const std::string name = candidate.filename().string();
    // Requires one to nine digits after the prefix: 999999999 still fits a 32-bit pid_t, so the
    // sum below cannot overflow.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.size() - prefix.size() > 9)
        return std::nullopt;
    pid_t pid = 0;
    for (char c : std::string_view(name).substr(prefix.size())) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Repeated keys: the last one counts.
void add_members(json::Object & entries, json::Value document) {
    for (auto & m : document.as_object().members()) {
        // Overwriting in place keeps the position of the first occurrence: a=1, b=2, a=3 ends as
        // a=3, b=2.
        if (json::Value * earlier = entries.find(m.name))
            *earlier = std::move(m.value);
        else
            entries.add(std::move(m.name), std::move(m.value));
    }
}

} // namespace

void remove_stale_temporaries(const std::filesystem::path & path) {
    std::error_code ec;
    std::filesystem::directory_iterator folder(path.has_parent_path() ? path.parent_path() : ".", ec);
    if (ec)
        return;
    for (const auto & item : folder) {
        // kill with signal 0 sends nothing and only probes: ESRCH means no such process, while
        // EPERM means it exists under another user. A file with our own pid comes from an earlier
        // process that had the same number, so it is removed too. Zero is kept away from kill,
        // where it would address the whole process group.
        auto owner = temporary_owner(path, item.path());
        // A write of this process has not begun yet; another live process may be writing its own.
        if (!owner || (*owner != ::getpid() && *owner > 0 && (::kill(*owner, 0) == 0 || errno != ESRCH)))
            continue;
        std::error_code removed;
        if (std::filesystem::remove(item.path(), removed))
            settings_log().info("Removed {}, left by a write that did not finish", item.path().string());
        else if (removed)
            settings_log().warn("Cannot remove {}: {}", item.path().string(), removed.message());
    }
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path & path,
                                                       std::string_view contents) {
    std::filesystem::path temporary = path;
    // Being in the same folder keeps the rename within one file system. Each write of this path by
    // this process uses the same name, so two of them must not overlap; a store saves one at a
    // time.
    temporary += ".tmp-" + std::to_string(::getpid());
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    // A failed create_directories shows up here, as open then fails for want of the folder. The
    // rename carries the owner-only mode over to the final file.
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return std::unexpected(system_error("cannot create", temporary));
    // write may take only part of the text: if 4 of 10 bytes went out, the next call offers the
    // remaining 6.
    for (std::size_t written = 0; written < contents.size();) {
        ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            auto error = system_error("cannot write", temporary);
            ::unlink(temporary.c_str());
            return std::unexpected(error);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on
    // incomplete text. If fsync fails, fd still owns the descriptor and closes it; release gives
    // it up first so that a failed close is not repeated.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        auto error = system_error("cannot flush", temporary);
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = system_error("cannot replace", path);
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    // Make the rename itself durable.
    std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return {};
}

std::expected<std::shared_ptr<KeyValueStore>, std::string>
KeyValueStore::open(const std::filesystem::path & path) {
    static std::mutex registry_mutex;
    // Kept for the life of the process, so a value whose save failed is not lost either.
    static std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> registry;

    // Lets different spellings share one store: "x/../s.json" and "s.json" give the same key.
    // Symbolic links are not resolved.
    std::filesystem::path key = std::filesystem::absolute(path).lexically_normal();
    std::lock_guard lock(registry_mutex);
    if (auto existing = registry.find(key); existing != registry.end())
        return existing->second;
    auto store = std::make_shared<KeyValueStore>(key);
    remove_stale_temporaries(key);
    // The store is registered only after this succeeds, so a failed open is tried afresh next
    // time. No other thread has the store yet, hence no lock on mutex_.
    if (auto loaded = store->load(); !loaded)
        return std::unexpected(loaded.error());
    registry[key] = store;
    return store;
}

// Merges the file into entries_; a missing file counts as success and adds nothing. The caller
// must hold mutex_ or be the store's only user, since this changes entries_ and may save.
std::expected<void, std::string> KeyValueStore::load() {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec))
        return {};
    auto size = std::filesystem::file_size(path_, ec);
    if (ec)
        return std::unexpected("cannot read " + path_.string() + ": " + ec.message());
    std::optional<json::Value> parsed;
    std::optional<json::Value> salvaged;
    std::string problem;
    // A file of exactly 16777216 bytes is still read; a larger one is set aside without trying to
    // salvage it.
    if (size > max_store_file_bytes) {
        problem = "the file is larger than " + std::to_string(max_store_file_bytes) + " bytes";
    } else {
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            return std::unexpected(system_error("cannot open", path_));
        std::ostringstream text;
        text << in.rdbuf();
        const std::string contents = text.str();
        auto value = json::parse(contents);
        if (!value) {
            problem = value.error().to_string();
            salvaged = salvage_json_object(contents);
        } else if (!value->is_object()) {
            problem = "the file does not hold a JSON object";
        } else {
            parsed = std::move(*value);
        }
    }
    if (salvaged) {
        // What could be read is kept, the damaged file beside it, and the repaired file written at once.
        auto backup = backup_path(path_);
        // Must succeed before the repaired text is saved, or the damaged original would be lost.
        // An earlier backup is replaced.
        std::filesystem::rename(path_, backup, ec);
        if (ec)
            return std::unexpected("cannot keep damaged " + path_.string() + " as " + backup.string() + ": " +
                                   ec.message());
        settings_log().warn("Store file {} is damaged ({}); kept what could be read, the file as {}",
                            path_.string(), problem, backup.string());
        kept_unreadable_as_ = backup;
        partly_read_ = true;
        add_members(entries_, std::move(*salvaged));
        // A failed save is only logged: the salvaged members are in memory, and the next
        // successful save writes them.
        if (auto saved = save_locked(); !saved)
            settings_log().warn("Cannot write the repaired {}: {}", path_.string(), saved.error());
        return {};
    }
    if (!parsed) {
        // Keep what the user had; the store starts afresh.
        auto backup = backup_path(path_);
        std::filesystem::rename(path_, backup, ec);
        if (ec)
            return std::unexpected("cannot keep unreadable " + path_.string() + " as " + backup.string() +
                                   ": " + ec.message());
        settings_log().warn("Store file {} is unreadable ({}); kept as {}", path_.string(), problem,
                            backup.string());
        kept_unreadable_as_ = backup;
        return {};
    }
    add_members(entries_, std::move(*parsed));
    return {};
}

std::optional<std::filesystem::path> KeyValueStore::kept_unreadable_as() const {
    std::lock_guard lock(mutex_);
    return kept_unreadable_as_;
}

bool KeyValueStore::partly_read() const {
    std::lock_guard lock(mutex_);
    return partly_read_;
}

std::optional<json::Value> KeyValueStore::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (const json::Value * v = entries_.find(key))
        return *v;
    return std::nullopt;
}

std::expected<void, std::string> KeyValueStore::set(std::string_view key, json::Value value) {
    std::lock_guard lock(mutex_);
    if (json::Value * existing = entries_.find(key))
        *existing = std::move(value);
    else
        entries_.add(std::string(key), std::move(value));
    // Saving under the lock makes two sets reach the disk in the order they changed memory.
    return save_locked();
}

std::expected<bool, std::string> KeyValueStore::erase(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto & members = entries_.members();
    const auto before = members.size();
    std::erase_if(members, [&](const json::Member & m) { return m.name == key; });
    if (members.size() == before)
        return false;
    if (auto saved = save_locked(); !saved)
        return std::unexpected(saved.error());
    return true;
}

std::expected<void, std::string> KeyValueStore::clear() {
    std::lock_guard lock(mutex_);
    entries_.members().clear();
    return save_locked();
}

json::Object KeyValueStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::expected<void, std::string> KeyValueStore::reload() {
    std::lock_guard lock(mutex_);
    // load merges into entries_, so without this, members gone from the file would survive.
    entries_.members().clear();
    return load();
}

// Does not lock, because callers such as set already hold mutex_, which one thread must not lock
// twice. A serialization error returns before the file is touched.
std::expected<void, std::string> KeyValueStore::save_locked() const {
    json::Value document = json::Value::object(entries_);
    auto text = json::write(document, {json::KeyOrder::as_built, json::Layout::pretty});
    if (!text)
        return std::unexpected(text.error().message);
    return write_file_atomically(path_, *text + "\n");
}

std::expected<void, std::string> KeyValueStore::back_up() const {
    std::lock_guard lock(mutex_);
    // The damaged file opening kept aside stays the backup; the repaired one must not replace it.
    if (kept_unreadable_as_)
        return {};
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec))
        return {};
    // Copies the bytes on disk, not entries_, so a change whose save failed is not in the backup.
    std::filesystem::copy_file(path_, backup_path(path_), std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec)
        return std::unexpected("cannot back up " + path_.string() + ": " + ec.message());
    return {};
}

} // namespace sonvera::settings
