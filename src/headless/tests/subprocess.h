/*
 * Starts a child program, waits for it to finish and hands back its exit status with what it
 * wrote. The environment and argument lists are built first as strings, then as null-ended pointer
 * arrays for the spawn. Both pipes are drained to their end before the child is reaped, so a call
 * blocks until every holder of the write ends has closed them.
 */
#pragma once

// Runs a program as a real process with its own environment and collects both output streams.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char ** environ;

namespace sonvera::test {

struct ProcessResult {
    int status = -1; // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// `set` adds or replaces variables of this process's environment; `unset` removes them.
inline ProcessResult run_process(const std::string & program, const std::vector<std::string> & arguments,
                                 const std::map<std::string, std::string> & set = {},
                                 const std::vector<std::string> & unset = {}) {
    std::vector<std::string> env_text;
    for (char ** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // An entry such as HF_HOME=/a gives the name HF_HOME; one without an equals sign is its
        // own name.
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = set.contains(name);
        for (const auto & u : unset)
            dropped = dropped || u == name;
        if (!dropped)
            env_text.push_back(entry);
    }
    for (const auto & [name, value] : set)
        env_text.push_back(name + "=" + value);
    // Pointers are taken only once env_text is complete, because growing the vector may move the
    // strings and leave earlier pointers dangling.
    std::vector<char *> envp;
    for (auto & e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto & a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec drops the original pipe ends in the child; the copies that dup2 places at 1
    // and 2 stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0)
        throw std::runtime_error("spawn " + program);

    ProcessResult result;
    // Both pipes are polled together: reading one to its end first could leave the child blocked
    // on the other once that is full.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string * sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        ::poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                // poll ignores a negative descriptor, so the finished stream no longer wakes the
                // loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace sonvera::test
