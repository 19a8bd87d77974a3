/*
 * Provides the surroundings for the model tests: temporary folders, environment variables that are
 * put back, files laid out as in a hub cache, and an in-memory app. Folders and variables are tied
 * to the life of their objects, so they are undone even when a test stops early. The fake app
 * keeps settings and emitted events under one mutex and leaves them open for tests to inspect.
 */
#include "model_test_support.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace sonvera::models::testing {

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string;
    // afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "sonvera-models-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away rights on the folder, which would block the removal. Errors go
    // into ec because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before the change, because the pointer from getenv may not survive a
    // setenv.
    if (const char * old = std::getenv(name_.c_str()))
        previous_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // No saved value means the variable did not exist, which is not the same as being empty, so it
    // is removed again.
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

void write_file(const fs::path & path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

static fs::path repo_dir(const fs::path & root, std::string_view repo_id) {
    // For example, "org/repo" becomes "models--org--repo".
    std::string name = "models--";
    for (char c : repo_id)
        name += c == '/' ? std::string("--") : std::string(1, c);
    return root / name;
}

fs::path write_hub_file(const fs::path & root, std::string_view repo_id, std::string_view commit,
                        std::string_view filename, std::string_view content) {
    const fs::path repo = repo_dir(root, repo_id);
    // The commit is part of the blob name, so the same file at two commits keeps two contents.
    const fs::path blob = repo / "blobs" / (std::string(commit) + "-" + std::string(filename));
    write_file(blob, content);
    const fs::path link = repo / "snapshots" / commit / filename;
    fs::create_directories(link.parent_path());
    // The target is relative to the link's own folder, as in "../../blobs/name". Creating a link
    // that already exists throws, so each file can be placed only once per commit.
    fs::create_symlink(fs::relative(blob, link.parent_path()), link);
    return link;
}

void write_hub_ref(const fs::path & root, std::string_view repo_id, std::string_view name,
                   std::string_view commit) {
    // The newline is part of the file, so a reader that does not trim it gets a wrong commit name.
    write_file(repo_dir(root, repo_id) / "refs" / name, std::string(commit) + "\n");
}

FakeApp::FakeApp(fs::path data_dir, fs::path resource_dir)
    : data_dir_(std::move(data_dir)), resource_dir_(std::move(resource_dir)) {}

std::expected<fs::path, std::string> FakeApp::app_data_dir() const {
    if (data_dir_error)
        return std::unexpected(*data_dir_error);
    return data_dir_;
}

std::expected<fs::path, std::string> FakeApp::resolve_resource(std::string_view relative) const {
    if (resource_dir_.empty())
        return std::unexpected(std::string("no resource folder"));
    return resource_dir_ / relative;
}

settings::AppSettings FakeApp::get_settings() const {
    std::lock_guard lock(mutex_);
    return settings;
}

std::expected<void, std::string>
FakeApp::update_settings(const std::function<void(settings::AppSettings &)> & change) const {
    std::lock_guard lock(mutex_);
    // The change runs with the mutex held, so it must not call back into this app's settings or
    // events.
    change(settings);
    ++settings_saves;
    return {};
}

void FakeApp::emit(std::string_view event, const std::string & payload_json) const {
    std::lock_guard lock(mutex_);
    events.push_back({std::string(event), payload_json});
}

bool FakeApp::has_event(std::string_view event) const {
    std::lock_guard lock(mutex_);
    for (const EmittedEvent & e : events)
        if (e.event == event)
            return true;
    return false;
}

} // namespace sonvera::models::testing
