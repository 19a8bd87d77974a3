// The executable as a real process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char ** environ;

namespace fs = std::filesystem;

// Without a display the interactive application cannot be built: it ends with status 1, not a crash.
// Its data folder is a temporary one, so the run never writes under the real home.
TEST(Process, InteractiveRoleWithoutADisplayEndsWithAnError) {
    const fs::path data_home = fs::temp_directory_path() / ("sonvera-process-" + std::to_string(::getpid()));
    fs::remove_all(data_home);
    std::vector<std::string> kept = {"XDG_DATA_HOME=" + data_home.string()};
    for (char ** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        if (!text.starts_with("DISPLAY=") && !text.starts_with("WAYLAND_DISPLAY=") &&
            !text.starts_with("XDG_DATA_HOME="))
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
    EXPECT_TRUE(fs::is_regular_file(data_home / "org.sonvera.Sonvera" / "logs" / "sonvera.log"));
    fs::remove_all(data_home);
}
