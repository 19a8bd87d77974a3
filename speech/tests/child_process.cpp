/*
 * Runs code in a separate process and hands back its exit code and standard error. A forked child
 * writes into a pipe that the parent drains before collecting the status. The fresh-process
 * variant builds on this: its child replaces itself with this executable, filtered to the current
 * test, and an environment marker tells that run to do the work.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace murmex_test {

ChildResult run_in_child(const std::function<int()> & body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {};
    }
    // Text still buffered at the fork would be written by the child too, into the pipe.
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[1]);
        const int code = body();
        std::fflush(stderr);
        // Skips the exit handlers and static destructors inherited from the parent.
        _exit(code);
    }
    // While the parent holds a write end, the read loop would never see the end.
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

namespace {
constexpr const char * fresh_marker = "MURMEX_TEST_FRESH_PROCESS";
}

bool in_fresh_process() {
    const char * marked = std::getenv(fresh_marker);
    return marked != nullptr && std::string(marked) == "1";
}

ChildResult run_test_in_fresh_process(const Environment & environment) {
    const auto * test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) {
        return {};
    }
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    ChildResult result = run_in_child([&] {
        // Only what the exec'd process reads matters here; nothing of this process is used after the fork.
        for (const auto & [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        setenv(fresh_marker, "1", 1);
        // GoogleTest reports on standard output, and the check below needs its summary line.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails.
        return 127;
    });
    // A filter that matched nothing would pass without running anything.
    if (result.exit_code == 0 && result.standard_error.find("[  PASSED  ] 1 test.") == std::string::npos) {
        result.exit_code = -1;
    }
    return result;
}

} // namespace murmex_test
