/*
 * Runs an external program with the text as its single argument and waits for it, up to a time
 * limit. `run_external_script` first checks the path and the text, then spawns the program with
 * null standard streams, default signal handling and its own process group, and polls until it
 * exits. Success is an exit status of 0; every other end comes back as an error text naming the
 * path. The call blocks its thread for the whole wait.
 */
#include "clipboard/external_script.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

extern char ** environ;

namespace sonvera::clipboard {
namespace {

std::string system_error_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

std::expected<void, std::string> check_program(const std::string & path) {
    if (!std::filesystem::path(path).is_absolute())
        return std::unexpected(std::string("the path is not absolute"));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(system_error_text(errno));
    // A directory usually has execute permission too, so `access` alone would let one through.
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::string("not a regular file"));
    if (::access(path.c_str(), X_OK) != 0)
        return std::unexpected(system_error_text(errno));
    return {};
}

// Pairs each init with its destroy on every return path. Copying is disabled because two copies
// would destroy the same objects twice.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup & operator=(const SpawnSetup &) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// The kernel refuses one argument longer than this (MAX_ARG_STRLEN, 32 pages), the closing NUL included.
constexpr std::size_t argument_limit = 32 * 4096;

} // namespace

std::expected<void, std::string> run_external_script(const std::string & path, std::string_view text,
                                                     std::chrono::milliseconds time_limit) {
    auto refuse = [&](const std::string & why) {
        return std::unexpected(fmt::format("Failed to execute external script '{}': {}", path, why));
    };
    if (auto checked = check_program(path); !checked)
        return refuse(checked.error());

    // The extra 1 is the closing NUL: the limit is 131072 bytes, so a text of 131071 still fits.
    if (text.size() + 1 > argument_limit)
        return refuse(
            fmt::format("the text of {} bytes is longer than one program argument may be ({} bytes)",
                        text.size(), argument_limit - 1));
    if (text.find('\0') != std::string_view::npos)
        return refuse(std::string("the text holds a NUL character, which no program argument can carry"));

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Comes after the three opens and starts at 3, so the null streams stay open while this
    // process's other descriptors do not reach the program.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask survive an exec, so both are reset; the attributes take
    // effect only through the flags set below.
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    // Its own process group, so a timeout ends whatever it started too.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    // The text is the program's only argument: an argument vector, never a shell line.
    std::string argument(text);
    char * argv[] = {const_cast<char *>(path.c_str()), argument.data(), nullptr};
    pid_t pid = -1;
    if (const int failed =
            ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv, environ))
        return refuse(system_error_text(failed));

    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    int status = 0;
    for (;;) {
        // WNOHANG gives 0 while the program runs. Polling before the deadline check lets a program
        // that has already ended count as finished, even with a limit of zero.
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid)
            break;
        if (reaped < 0 && errno != EINTR)
            return refuse(system_error_text(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            // Collects the killed program so that it does not stay behind as a zombie; a wait
            // interrupted by a signal is started again.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::unexpected(
                fmt::format("External script '{}' did not finish within {} s", path,
                            std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    // An exit status of 3 is shown as "Some(3)"; a program ended by a signal has no exit status
    // and is shown as "None".
    const std::string code = WIFEXITED(status) ? fmt::format("Some({})", WEXITSTATUS(status)) : "None";
    return std::unexpected(fmt::format("External script '{}' failed with exit code {}", path, code));
}

} // namespace sonvera::clipboard
