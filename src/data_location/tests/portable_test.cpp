/*
 * Checks the portable decision against real files in a temporary folder, and the data and log
 * paths against the environment. The fixture stands in for the executable's folder: a test lays
 * out a marker and a data folder, calls decide, then looks at the answer, the printed lines and
 * what is left on disk. The last test depends on nothing in this process having run the portable
 * detection or recorded HF_HOME.
 */
#include "data_location/data_location.h"
#include "data_location/portable_marker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace sonvera::data_location;

namespace {

class PortableMarker : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run side by side apart; removing the folder
        // first clears what an earlier run with the same id may have left.
        dir = fs::temp_directory_path() / ("sonvera-portable-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Replaces any earlier content, and binary mode keeps the bytes exactly as given.
    void marker(const std::string & text) { std::ofstream(dir / "portable", std::ios::binary) << text; }
    std::string marker_text() {
        std::ifstream in(dir / "portable", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::optional<fs::path> decide() {
        // Leaves only the latest decision's lines, which lets a test call decide twice and check
        // each call by itself.
        lines.clear();
        return decide_portable_mode(dir, [&](std::string_view line) { lines.emplace_back(line); });
    }

    fs::path dir;
    std::vector<std::string> lines;
};

} // namespace

TEST(PortableMarkerText, Validity) {
    EXPECT_TRUE(marker_text_is_valid("Tarvo Portable Mode"));
    EXPECT_TRUE(marker_text_is_valid("  \tTarvo Portable Mode\r\n"));
    // The no-break space before the magic text takes two bytes in UTF-8 and is skipped as a whole.
    EXPECT_TRUE(marker_text_is_valid("\u00A0Tarvo Portable Mode and more"));
    EXPECT_FALSE(marker_text_is_valid("tarvo portable mode"));
    EXPECT_FALSE(marker_text_is_valid("Tarvo Portable Mod"));
    EXPECT_FALSE(marker_text_is_valid(""));
}

TEST_F(PortableMarker, ValidMarkerCreatesData) {
    marker(" Tarvo Portable Mode\n");
    EXPECT_EQ(decide(), dir / "Data");
    EXPECT_TRUE(fs::is_directory(dir / "Data"));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(marker_text(), " Tarvo Portable Mode\n") << "a valid marker is left as it is";
}

TEST_F(PortableMarker, LegacyMarkerIsUpgradedOnce) {
    marker("");
    fs::create_directory(dir / "Data");
    EXPECT_EQ(decide(), dir / "Data");
    EXPECT_EQ(lines, std::vector<std::string>{"[portable] upgrading legacy empty marker to magic string"});
    EXPECT_EQ(marker_text(), "Tarvo Portable Mode");
    // The first call wrote the magic text, so the second takes the valid path and prints nothing.
    EXPECT_EQ(decide(), dir / "Data");
    EXPECT_TRUE(lines.empty());
}

TEST_F(PortableMarker, NotPortableCases) {
    // No marker, with or without Data.
    EXPECT_EQ(decide(), std::nullopt);
    // The data folder alone proves nothing; some entry under the marker's name is needed too.
    fs::create_directory(dir / "Data");
    EXPECT_EQ(decide(), std::nullopt);
    fs::remove(dir / "Data");
    // Empty or foreign marker without Data: nothing created, nothing printed.
    for (const char * text : {"", "something else", "\xff\xfe"}) {
        // The bytes ff fe are refused as invalid UTF-8 before any comparison with the magic text;
        // the other two texts are readable but lack it.
        marker(text);
        EXPECT_EQ(decide(), std::nullopt);
        EXPECT_FALSE(fs::exists(dir / "Data"));
        EXPECT_TRUE(lines.empty());
    }
}

// Reading follows the link and finds text without the magic, so the marker counts as legacy. The
// rewrite refuses to follow it, and the target keeps its words.
TEST_F(PortableMarker, ALinkedMarkerIsNeverRewritten) {
    const fs::path target = dir / "elsewhere";
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, dir / "portable");
    fs::create_directory(dir / "Data");
    EXPECT_EQ(decide(), dir / "Data"); // still a legacy marker: portable
    std::ifstream in(target);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
}

// Nobody holds the other end of the pipe, so a blocking open would hang the test. The pipe counts
// as an entry but not as readable text: not portable without the data folder, portable with it.
TEST_F(PortableMarker, AMarkerThatIsAPipeDoesNotBlock) {
    ASSERT_EQ(::mkfifo((dir / "portable").c_str(), 0600), 0);
    EXPECT_EQ(decide(), std::nullopt);
    fs::create_directory(dir / "Data");
    EXPECT_EQ(decide(), dir / "Data");
    EXPECT_TRUE(fs::is_fifo(dir / "portable"));
}

TEST(DataLocation, XdgDataHomeAndItsFallback) {
    const char * saved_xdg = std::getenv("XDG_DATA_HOME");
    // Copied before setenv changes the variable, because the pointer from getenv may not stay
    // valid; afterwards the pointer only tells whether there was a value to restore.
    const std::string saved = saved_xdg ? saved_xdg : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(resolve_app_data_dir(), fs::path("/data/home/org.sonvera.Sonvera"));
    EXPECT_EQ(resolve_log_dir(), fs::path("/data/home/org.sonvera.Sonvera/logs"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // The relative XDG_DATA_HOME is ignored in favour of HOME. Without an absolute HOME the answer
    // would depend on the password database, so nothing is checked then.
    if (!home.empty() && home.front() == '/') {
        EXPECT_EQ(resolve_app_data_dir(), fs::path(home) / ".local/share/org.sonvera.Sonvera");
    }
    if (saved_xdg)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    // Nothing decided yet in this process: not portable.
    EXPECT_FALSE(is_portable());
    EXPECT_EQ(startup_hf_home(), std::nullopt);
}
