#include "child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace murmex_test {

ChildResult run_in_child(const std::function<int()> & body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {};
    }
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[1]);
        const int code = body();
        std::fflush(stderr);
        _exit(code);
    }
    close(pipe_fds[1]);
    ChildResult result;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
        result.standard_error.append(chunk, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace murmex_test
