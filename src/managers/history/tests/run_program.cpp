/*
 * Starts a program directly, without a shell, and collects its standard output and exit code. The
 * environment is ours with the given entries replacing those of the same name; input comes from
 * /dev/null. Output is read through a pipe until the program closes it, and only then is the exit
 * status fetched.
 */
#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char ** environ;

namespace sonvera::history::testing {

ProgramResult run_program(const std::vector<std::string> & argv,
                          const std::vector<std::string> & environment) {
    std::vector<std::string> env_text;
    for (char ** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto & extra : environment) {
            // The "=" belongs to the compared name, so an extra "PATH=x" replaces "PATH=..." but
            // not "PATHS=...".
            const auto name = extra.substr(0, extra.find('=') + 1);
            if (entry.compare(0, name.size(), name) == 0)
                replaced = true;
        }
        if (!replaced)
            env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), environment.begin(), environment.end());

    // These arrays point into the strings of argv and env_text, so neither may change before the
    // spawn. Both end in a null pointer, as exec-style calls require.
    std::vector<char *> args, envp;
    for (const auto & a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto & e : env_text)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int out[2];
    // O_CLOEXEC closes both pipe ends in the child; the copy that dup2 makes on descriptor 1
    // doesn't inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Our write end has to go, or the read loop below would not see the end of the output.
    close(out[1]);

    ProgramResult result;
    if (spawned != 0) {
        close(out[0]);
        return result;
    }
    char buffer[4096];
    for (;;) {
        // Reading comes before waitpid because a child that fills the pipe blocks until someone
        // empties it.
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and gives -1, the same as one that couldn't be
    // started.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace sonvera::history::testing
