/*
 * Works out where the process keeps its data and logs and where its bundled resources lie. Two
 * values are settled once and shared by the whole process: the HF_HOME found at startup and the
 * portable data folder. record_startup_hf_home has to run before detect_portable_mode, which
 * overwrites HF_HOME when the process is portable. The data and log folders follow the portable
 * decision, so asking for them before detection gives the ordinary locations.
 */
#include "data_location/data_location.h"

#include "data_location/portable_marker.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace sonvera::data_location {
namespace {

// Set once each, early in the process; readers never trigger the setting.
struct OnceValue {
    std::once_flag once;
    // Stored with release order after the value is final and loaded with acquire order by readers,
    // so a reader that sees true also sees the finished `path` or `text` without taking a lock.
    std::atomic<bool> ready{false};
    std::optional<fs::path> path;
    std::optional<std::string> text;
};

OnceValue & startup_hf_home_value() {
    static OnceValue value;
    return value;
}

OnceValue & portable_value() {
    static OnceValue value;
    return value;
}

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !executable.has_parent_path())
        return std::nullopt;
    return executable.parent_path();
}

void print_to_stderr(std::string_view line) {
    // A string_view need not end in a null byte, so the length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// An absolute HOME wins; an unset, empty or relative one falls through to the user's entry in the
// password database, which must be absolute too.
std::optional<fs::path> home_dir() {
    if (const char * home = std::getenv("HOME"); home != nullptr && *home == '/')
        return fs::path(home);
    // Holds the strings that `found` points into, so the path has to be built before this buffer
    // goes away.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd * found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

} // namespace

void record_startup_hf_home() {
    OnceValue & value = startup_hf_home_value();
    std::call_once(value.once, [&] {
        if (const char * hf_home = std::getenv("HF_HOME"))
            value.text = hf_home;
        // Set even when HF_HOME was absent. startup_hf_home therefore answers nothing both for an
        // unset variable and before any recording.
        value.ready.store(true, std::memory_order_release);
    });
}

std::optional<std::string> startup_hf_home() {
    const OnceValue & value = startup_hf_home_value();
    return value.ready.load(std::memory_order_acquire) ? value.text : std::nullopt;
}

std::optional<fs::path> detect_portable_mode() {
    OnceValue & value = portable_value();
    std::call_once(value.once, [&] {
        if (const auto dir = executable_dir()) {
            value.path = decide_portable_mode(*dir, print_to_stderr);
            if (value.path) {
                // With the executable in /opt/app this is /opt/app/Data/huggingface, and it
                // replaces any HF_HOME the user had set.
                const fs::path hf_home = *value.path / "huggingface";
                ::setenv("HF_HOME", hf_home.c_str(), 1);
                print_to_stderr("[portable] data dir: " + value.path->string());
                print_to_stderr("[portable] Hugging Face home: " + hf_home.string());
            }
        }
        value.ready.store(true, std::memory_order_release);
    });
    // Needs no check of `ready`: call_once returns only after the decision is complete, also for a
    // thread that waited while another made it.
    return value.path;
}

std::optional<fs::path> portable_data_dir() {
    const OnceValue & value = portable_value();
    return value.ready.load(std::memory_order_acquire) ? value.path : std::nullopt;
}

bool is_portable() {
    return portable_data_dir().has_value();
}

std::expected<fs::path, std::string> resolve_app_data_dir() {
    if (auto portable = portable_data_dir())
        return *portable;
    // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
    if (const char * xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
        return fs::path(xdg) / app_identifier;
    if (auto home = home_dir())
        return *home / ".local" / "share" / app_identifier;
    return std::unexpected(std::string("could not determine the home directory for the data folder"));
}

std::expected<fs::path, std::string> resolve_log_dir() {
    auto data = resolve_app_data_dir();
    if (!data)
        return data;
    return *data / "logs";
}

// For /usr/bin the folder itself is tried first, then /usr/share/sonvera. When neither holds
// `resources`, the executable's folder is answered anyway, so a result does not prove that the
// resources exist.
fs::path resource_dir_for(const fs::path & executable_dir) {
    std::error_code ec;
    if (fs::is_directory(executable_dir / "resources", ec))
        return executable_dir;
    auto installed = executable_dir.parent_path() / "share" / "sonvera";
    if (fs::is_directory(installed / "resources", ec))
        return installed;
    return executable_dir;
}

fs::path resolve_resource_dir() {
    const auto dir = executable_dir();
    return dir ? resource_dir_for(*dir) : fs::path();
}

} // namespace sonvera::data_location
