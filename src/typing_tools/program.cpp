/*
 * Runs one external program from start to end without a shell. find_program turns the name into a
 * path, make_pipe supplies the three standard streams, and run_program spawns the child and then
 * loops in a single thread, feeding input, draining output and checking for the exit until the
 * child is reaped or the time limit passes. Descriptors live in Fd and spawn settings in
 * SpawnSetup, so each early return releases them. Failures come back as message text that includes
 * the program's name.
 */
#include "typing_tools/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Handed to posix_spawn as it is, so the child sees this process's whole environment, including
// its display and session variables.
extern char ** environ;

namespace sonvera::typing_tools {
namespace {

// Error text past this is not kept: the message needs its first line only.
constexpr std::size_t kept_error_bytes = 4096;

// Sole owner of a file descriptor, with -1 for none. It can be moved but not copied, since two
// owners would close the same number twice, and the second close could hit a descriptor opened in
// between.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd && other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // The old descriptor is closed before the new one is taken; without the self check, a
    // self-move would close the descriptor it is meant to keep.
    Fd & operator=(Fd && other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd & operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // May be called repeatedly: after the first call fd_ is -1 and nothing more is closed.
    // run_program uses it to signal end of input and to mark a stream as finished.
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Close-on-exec keeps both ends out of programs spawned elsewhere at the same moment; a stray copy
// of a write end would hold back end of file. Both ends start non-blocking so that run_program's
// loop can serve three pipes without getting stuck on one.
std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Pairs each init with its destroy on all paths out of run_program, including a failed spawn.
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

// The regular-file test is needed because a directory normally carries the execute bit too and
// would pass access() alone. stat follows symbolic links, so a link to a program counts.
bool executable_file(const std::string & path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads what is there now; false once the writer has closed its end.
bool drain(Fd & fd, std::string & into, std::size_t limit) {
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            // Bytes past the limit are still read and then dropped, so a talkative program never
            // blocks on a full pipe. With 4000 bytes kept, a limit of 4096 and 200 read, room is
            // 96: 96 are appended and 104 discarded.
            const auto room = into.size() < limit ? limit - into.size() : 0;
            into.append(buffer, std::min<std::size_t>(room, std::size_t(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        // Reached at end of file and on read errors other than EINTR and EAGAIN; the closed Fd
        // tells the caller's loop that this stream is finished.
        fd.reset();
        return false;
    }
}

// Text without a line break is taken whole, as find gives npos. Text that starts with a line break
// yields an empty string, and run_program then reports the exit status alone.
std::string first_line(const std::string & text) {
    auto line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

} // namespace

std::optional<std::string> find_program(std::string_view name) {
    if (name.empty())
        return std::nullopt;
    // A name with a slash bypasses PATH and is checked exactly as given.
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        return executable_file(path) ? std::optional(path) : std::nullopt;
    }
    const char * search = std::getenv("PATH");
    std::string_view directories = search ? search : "/usr/local/bin:/usr/bin:/bin";
    while (!directories.empty()) {
        const auto colon = directories.find(':');
        auto directory = directories.substr(0, colon);
        // After the last entry the view becomes empty, which ends the loop. "/usr/bin:bin::/opt/x"
        // looks in /usr/bin and /opt/x only; "bin" and the empty entry are skipped.
        directories = colon == std::string_view::npos ? std::string_view{} : directories.substr(colon + 1);
        if (directory.empty() || directory.front() != '/')
            continue; // a relative entry would depend on the working directory
        std::string path = fmt::format("{}/{}", directory, name);
        if (executable_file(path))
            return path;
    }
    return std::nullopt;
}

std::expected<ProgramOutput, std::string> run_program(const ProgramRun & run) {
    if (run.argv.empty())
        return std::unexpected(std::string("no program to run"));
    const std::string & name = run.argv.front();
    const auto path = find_program(name);
    if (!path)
        return std::unexpected(fmt::format("'{}' is not installed", name));
    auto cannot_start = [&](const std::string & why) {
        return std::unexpected(fmt::format("'{}' could not start: {}", name, why));
    };
    auto input = make_pipe();
    auto output = make_pipe();
    auto errors = make_pipe();
    if (!input || !output || !errors)
        return cannot_start(!input ? input.error() : !output ? output.error() : errors.error());
    // The child's ends block like ordinary standard streams.
    for (int fd : {input->read.get(), output->write.get(), errors->write.get()})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, input->read.get(), 0);
    if (run.capture_output) {
        posix_spawn_file_actions_adddup2(&setup.actions, output->write.get(), 1);
        posix_spawn_file_actions_adddup2(&setup.actions, errors->write.get(), 2);
    } else {
        // With no capture the child never holds our pipes, so a server it leaves behind cannot
        // delay the end of file we would otherwise wait for.
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive exec, so both are reset; the program would
    // otherwise inherit whatever this process or its libraries had set.
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    // Group 0 makes the child leader of a new group whose id is its pid, which is what lets the
    // time limit kill its descendants through -pid.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    // posix_spawn wants mutable char pointers and run is const, so they point into this copy,
    // which must stay unchanged until the spawn returns.
    std::vector<std::string> args = run.argv;
    std::vector<char *> argv;
    for (auto & arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (const int failed =
            ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attributes, argv.data(), environ))
        return cannot_start(std::strerror(failed));
    // Our copies of the child's ends must go: while we held a write end, the matching read would
    // never reach end of file.
    input->read.reset();
    output->write.reset();
    errors->write.reset();
    if (!run.capture_output) {
        output->read.reset();
        errors->read.reset();
    }

    ProgramOutput result;
    std::string error_text;
    std::size_t written = 0;
    const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
    int status = 0;
    bool reaped = false;
    for (;;) {
        // Writes until the pipe is full, then moves on to draining. Sending all the input first
        // could deadlock with a program that fills its output pipe before reading the rest.
        while (input->write && written < run.input.size()) {
            const auto n =
                ::write(input->write.get(), run.input.data() + written, run.input.size() - written);
            if (n > 0)
                written += std::size_t(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else if (n < 0 && errno == EAGAIN)
                break;
            else
                input->write.reset(); // the program does not read its input
        }
        // Closing is what gives the program its end of file; empty input gets here on the first
        // turn without a write.
        if (input->write && written >= run.input.size())
            input->write.reset();
        if (output->read)
            drain(output->read, result.standard_output, std::string::npos);
        if (errors->read)
            drain(errors->read, error_text, kept_error_bytes);
        if (!reaped) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
                reaped = true;
            else if (done < 0 && errno != EINTR)
                return cannot_start(std::strerror(errno));
        }
        // Done once it has ended and closed its output, or ended leaving a server that holds it open.
        if (reaped && (!output->read || !run.capture_output) && !errors->read)
            break;
        // The program itself has ended but a descendant still holds a stream open; what was read
        // so far is kept and the exit status decides the result.
        if (reaped && std::chrono::steady_clock::now() >= deadline)
            break;
        // The whole group is killed, and the blocking waitpid then collects the child so that no
        // zombie stays behind.
        if (!reaped && std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::unexpected(fmt::format("'{}' did not finish within {} s", name,
                                               std::chrono::duration<double>(run.time_limit).count()));
        }
        // The wait is capped at 5 ms because the child's exit shows on none of these descriptors;
        // waitpid has to find it on a later turn. With no descriptors left, poll is just a short
        // sleep.
        std::vector<pollfd> waiting;
        if (input->write)
            waiting.push_back({input->write.get(), POLLOUT, 0});
        if (output->read)
            waiting.push_back({output->read.get(), POLLIN, 0});
        if (errors->read)
            waiting.push_back({errors->read.get(), POLLIN, 0});
        ::poll(waiting.data(), waiting.size(), 5);
    }
    // status is valid here, since the loop is left by break only after the child was reaped.
    if (WIFSIGNALED(status))
        return std::unexpected(fmt::format("'{}' was ended by signal {}", name, WTERMSIG(status)));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        const auto why = first_line(error_text);
        return std::unexpected(
            why.empty() ? fmt::format("'{}' failed with exit status {}", name, WEXITSTATUS(status))
                        : fmt::format("'{}' failed with exit status {}: {}", name, WEXITSTATUS(status), why));
    }
    return result;
}

} // namespace sonvera::typing_tools
