// The guard on real Unix sockets: the first process listens, a second launch hands over its arguments.
#include "desktop/plugins.h"
#include "desktop/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives a test a fresh folder and removes it with its contents at the end of the scope, also when
// a failed ASSERT returns early.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/desktop-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
    TempDir runtime;
    std::vector<std::string> received;
    std::string received_cwd;
    // The callback writes into the two locals above by reference; they are declared before the
    // guard so that they outlive it.
    auto primary = desktop::SingleInstance::acquire(runtime.path, "org.example.Test", {"app"},
                                                    [&](std::vector<std::string> args, std::string cwd) {
                                                        received = std::move(args);
                                                        received_cwd = std::move(cwd);
                                                    });
    ASSERT_TRUE(primary) << primary.error();
    EXPECT_EQ((*primary)->role(), desktop::SingleInstance::Role::primary);
    struct stat folder {};
    ASSERT_EQ(stat((runtime.path / "org.example.Test").c_str(), &folder), 0);
    // The mask drops the file type bits. What is left must be full access for the owner and none
    // for group or others.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // The second launch is a real second process.
    pid_t child = fork();
    // The child leaves through _exit, which skips destructors: its copy of TempDir would otherwise
    // delete the folder the parent still uses. Status 0 means the launch was forwarded, 3 that it
    // failed or took another role.
    if (child == 0) {
        auto second = desktop::SingleInstance::acquire(
            runtime.path, "org.example.Test", {"app", "--toggle-transcription", "naïve arg"}, nullptr);
        _exit(second && (*second)->role() == desktop::SingleInstance::Role::forwarded ? 0 : 3);
    }
    int status = 0;
    // The parent does not turn its main context while it waits here, so the child has to finish
    // without an answer that depends on that loop.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The arguments arrive through GLib's default context, turned here by hand without blocking.
    // 200 rounds with pauses of 5 ms give delivery about one second before the checks below fail.
    for (int i = 0; i < 200 && received.empty(); ++i)
        g_main_context_iteration(nullptr, FALSE), usleep(5000);
    EXPECT_EQ(received, (std::vector<std::string>{"app", "--toggle-transcription", "naïve arg"}));
    EXPECT_EQ(received_cwd, std::filesystem::current_path().string());
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
    TempDir runtime;
    auto folder = runtime.path / "org.example.Test";
    // Mode 0755 lets group and others list and enter the folder. An existing folder like this must
    // end in an error, not in a guard.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    auto guard = desktop::SingleInstance::acquire(runtime.path, "org.example.Test", {"app"}, nullptr);
    ASSERT_FALSE(guard);
    EXPECT_NE(guard.error().find("not a private folder"), std::string::npos) << guard.error();
}

TEST(SingleInstance, TakesOverTheSocketOfAnInstanceThatEnded) {
    TempDir runtime;
    {
        // The inner scope destroys the first guard before the folder is claimed again.
        auto first = desktop::SingleInstance::acquire(runtime.path, "org.example.Test", {"app"}, nullptr);
        ASSERT_TRUE(first);
    }
    // A stale socket file without a listener, as a crashed instance leaves it.
    std::ofstream(runtime.path / "org.example.Test" / "instance.sock") << "";
    auto again = desktop::SingleInstance::acquire(runtime.path, "org.example.Test", {"app"}, nullptr);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->role(), desktop::SingleInstance::Role::primary);
}

TEST(Autostart, EntryIsWrittenAndRemoved) {
    TempDir config;
    // Points the autostart folder into the temporary one, so the user's real entries stay
    // untouched.
    setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
    EXPECT_FALSE(desktop::autostart_enabled("org.example.Test"));
    // The path holds a space, double quotes and a dollar sign, which the Exec key treats
    // specially. In the written entry the quotes inside the path and the dollar each end up behind
    // two backslashes.
    ASSERT_TRUE(desktop::enable_autostart("org.example.Test", "Example", "/opt/my \"app\"/run$1"));
    EXPECT_TRUE(desktop::autostart_enabled("org.example.Test"));
    std::ifstream entry(config.path / "autostart" / "org.example.Test.desktop");
    std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    // Quoting escapes, then the value's string escape doubles each backslash (GLib refuses a lone "\"").
    EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"app\\\\\"/run\\\\$1\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Name=Example\n"), std::string::npos);
    ASSERT_TRUE(desktop::disable_autostart("org.example.Test"));
    EXPECT_FALSE(desktop::autostart_enabled("org.example.Test"));
    unsetenv("XDG_CONFIG_HOME");
}

} // namespace
