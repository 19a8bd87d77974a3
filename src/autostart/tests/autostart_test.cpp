/*
 * Checks the login entry as written to disk: its Exec line, its validity and its removal. Each
 * test first points XDG_CONFIG_HOME at a temporary folder, calls the autostart functions, then
 * reads the file from that folder. The desktop-file-validate program must be on the PATH, or the
 * checks on its exit code fail.
 */
#include "autostart/autostart.h"

#include <desktop/plugins.h>

#include <gtest/gtest.h>

#include <glib.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char ** environ;

namespace sonvera::autostart {
namespace {

// Must be constructed before a test's first autostart call, so that the entry lands in a throwaway
// folder rather than the user's own.
struct ConfigHome {
    std::filesystem::path dir;
    ConfigHome() {
        // A writable array, since mkdtemp fills in the six X's in place.
        char pattern[] = "/tmp/sonvera-autostart-XXXXXX";
        dir = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~ConfigHome() {
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code error;
        std::filesystem::remove_all(dir, error);
    }
};

std::string read(const std::filesystem::path & path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Returns the exit code, or -1 when the program cannot be started or is ended by a signal, so 0
// means a real success. Taking argv by value gives writable strings that live until the child has
// finished.
int run(std::vector<std::string> argv) {
    std::vector<char *> args;
    for (auto & arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Autostart, EntryQuotesTheExecutableAndValidates) {
    ConfigHome home;
    const std::filesystem::path exe = "/opt/My Apps/100% \"Sonvera\" $HOME\\bin/sonvera";
    ASSERT_TRUE(desktop::enable_autostart("org.sonvera.Sonvera", "Sonvera", exe));
    const auto path = home.dir / "autostart" / "org.sonvera.Sonvera.desktop";
    const auto text = read(path);
    EXPECT_NE(text.find("Exec=\"/opt/My Apps/100%% \\\\\"Sonvera\\\\\" \\\\$HOME\\\\\\\\bin/sonvera\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(run({"desktop-file-validate", path.string()}), 0);
    // Read back as desktops read it: the key file's string, then the argument unquoted.
    GKeyFile * file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr));
    gchar * exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    gchar ** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
    // "%%" stays: the launcher turns it into "%" when it expands field codes.
    EXPECT_EQ(std::string(argv[0]), "/opt/My Apps/100%% \"Sonvera\" $HOME\\bin/sonvera");
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
    // A line break would end the Exec line early, so such a path must be refused.
    EXPECT_FALSE(desktop::enable_autostart("org.sonvera.Sonvera", "Sonvera", "/opt/a\nb"));
}

TEST(Autostart, ApplyWritesAndRemovesTheEntry) {
    ConfigHome home;
    const auto facility = xdg_launch_at_login("org.sonvera.Sonvera", "Sonvera");
    const auto path = home.dir / "autostart" / "org.sonvera.Sonvera.desktop";
    apply_autostart(facility, true);
    ASSERT_TRUE(std::filesystem::exists(path));
    std::error_code error;
    EXPECT_NE(
        read(path).find("Exec=\"" + std::filesystem::read_symlink("/proc/self/exe", error).string() + "\""),
        std::string::npos);
    EXPECT_EQ(run({"desktop-file-validate", path.string()}), 0);
    apply_autostart(facility, true); // twice is harmless
    apply_autostart(facility, false);
    EXPECT_FALSE(std::filesystem::exists(path));
    apply_autostart(facility, false);
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace sonvera::autostart
