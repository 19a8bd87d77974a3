// The executable as a real process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

extern char ** environ;

TEST(Process, StartsAndExitsCleanly) {
    char * argv[] = {const_cast<char *>(SONVERA_EXECUTABLE), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, SONVERA_EXECUTABLE, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
