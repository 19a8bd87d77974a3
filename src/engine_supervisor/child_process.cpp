/*
 * Starts a program on three fresh pipes, then waits for it, kills it and words its end. The
 * functions after the start work on the ChildRecord: a successful waitpid stores the wait status
 * there, and from then on the waits answer from the record and kill_child does nothing. They take
 * no lock themselves, so the caller must keep two threads from using one record at once.
 */
#include "engine_supervisor/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace sonvera::engine_supervisor {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Close-on-exec is set as the pipe is created, so a child that another thread starts at the same
// moment does not inherit an end and hold the pipe open.
std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup & operator=(const SpawnSetup &) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// The pointers borrow from `texts`, which must stay alive and unchanged while the result is in
// use. The closing null is how exec finds the end of the list.
std::vector<char *> c_strings(const std::vector<std::string> & texts) {
    std::vector<char *> out;
    out.reserve(texts.size() + 1);
    for (const auto & text : texts)
        out.push_back(const_cast<char *>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

std::expected<StartedChild, std::string> start_child(const std::string & program,
                                                     const std::vector<std::string> & arguments,
                                                     const std::vector<std::string> & environment) {
    auto in = make_pipe();
    if (!in)
        return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out)
        return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err)
        return std::unexpected(err.error());

    SpawnSetup setup;
    // dup2 clears close-on-exec on the three standard descriptors only; everything above them closes.
    ::posix_spawn_file_actions_adddup2(&setup.actions_, in->read.get(), 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions_, out->write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&setup.actions_, err->write.get(), 2);
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
    // Ignored signals and the blocked mask would otherwise pass through exec into the child.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&setup.attributes_, &all);
    ::posix_spawnattr_setsigmask(&setup.attributes_, &none);
    ::posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto argv_c = c_strings(argv);
    auto env_c = c_strings(environment);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so its result is what gets
    // worded. It takes `program` as a path and does not search PATH.
    const int failed = ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attributes_,
                                     argv_c.data(), env_c.data());
    if (failed != 0)
        return std::unexpected(os_error_text(failed));

    // The parent keeps the opposite end of each pipe. The child's ends stay behind in the local
    // pipes: a write end of stdout or stderr kept open here would stop the reader from ever seeing
    // end of file.
    StartedChild child;
    child.record.pid = pid;
    child.stdin_write = std::move(in->write);
    child.stdout_read = std::move(out->read);
    child.stderr_read = std::move(err->read);
    return child;
}

std::optional<int> wait_for_child_exit(ChildRecord & child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A reaped pid may already belong to another process, so it is never waited for again.
        if (child.status)
            return child.status;
        int status = 0;
        // WNOHANG gives 0 while the child still runs. Polling comes before the deadline test, so a
        // limit of zero still checks once.
        const pid_t reaped = ::waitpid(child.pid, &status, WNOHANG);
        if (reaped == child.pid) {
            child.status = status;
            return status;
        }
        if (reaped < 0 && errno != EINTR)
            return std::nullopt;
        // The last sleep is cut to the time left: a limit of 12 ms sleeps about 5, 5 and 2 ms,
        // then polls a final time.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::nullopt;
        // sleep_for resumes after interruptions for the time that remains.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), deadline - now));
    }
}

std::optional<int> wait_for_child_blocking(ChildRecord & child) {
    if (child.status)
        return child.status;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(child.pid, &status, 0);
        if (reaped == child.pid) {
            child.status = status;
            return status;
        }
        // Only an interrupted wait is tried again; other errors, such as there being no such
        // child, end the loop.
        if (reaped < 0 && errno != EINTR)
            return std::nullopt;
    }
}

// A child that has ended but is not reaped still holds its pid, so the signal cannot reach a
// stranger. The test for a positive pid matters because kill treats 0 as the caller's process
// group and -1 as every process it may signal.
void kill_child(const ChildRecord & child) {
    if (!child.status && child.pid > 0)
        ::kill(child.pid, SIGKILL);
}

// Takes the raw wait status, not an exit code: on Linux 768 is exit status 3, 9 is death by
// SIGKILL, and 134 is SIGABRT (6) plus the core-dump bit (128).
std::string exit_status_text(int status) {
    if (WIFEXITED(status))
        return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char * abbreviation = ::sigabbrev_np(signal);
        std::string text = abbreviation ? fmt::format("signal: {} (SIG{})", signal, abbreviation)
                                        : fmt::format("signal: {}", signal);
        if (WCOREDUMP(status))
            text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status);
}

std::expected<std::string, std::string> running_executable_path() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0)
        return std::unexpected(os_error_text(errno));
    // readlink cuts a long path without an error and adds no terminator, so a completely filled
    // buffer counts as too long; 4095 bytes is the longest path accepted.
    if (static_cast<std::size_t>(length) >= path.size())
        return std::unexpected(std::string("executable path too long"));
    path.resize(static_cast<std::size_t>(length));
    return path;
}

} // namespace sonvera::engine_supervisor
