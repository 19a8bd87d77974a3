/*
 * Starts a program, reads its standard output through a pipe until it ends, then waits for it and
 * turns the wait status into an exit code. The call blocks throughout, and a nonzero exit is a
 * result, not an error.
 */
#include "managers/audio/system_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char ** environ;

namespace sonvera::audio {

std::expected<ToolResult, std::string> run_system_tool(const std::vector<std::string> & argv) {
    if (argv.empty())
        return std::unexpected(std::string("no program given"));
    std::vector<char *> args;
    for (const auto & a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading: while it stays open, read never sees end
    // of file.
    close(out[1]);
    // posix_spawnp returns the error number itself.
    if (spawned != 0) {
        close(out[0]);
        return std::unexpected(std::string(std::strerror(spawned)));
    }
    ToolResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    // Waiting comes after the output is drained, since a child blocked on a full pipe would never
    // exit.
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace sonvera::audio
