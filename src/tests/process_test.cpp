// The executable as a real process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char ** environ;

// Without a display the interactive application cannot be built: it ends with status 1, not a crash.
TEST(Process, InteractiveRoleWithoutADisplayEndsWithAnError) {
    std::vector<std::string> kept;
    for (char ** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        if (!text.starts_with("DISPLAY=") && !text.starts_with("WAYLAND_DISPLAY="))
            kept.push_back(text);
    }
    std::vector<char *> env;
    for (auto & text : kept)
        env.push_back(text.data());
    env.push_back(nullptr);
    char * argv[] = {const_cast<char *>(SONVERA_EXECUTABLE), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, SONVERA_EXECUTABLE, nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}
