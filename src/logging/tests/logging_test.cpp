/*
 * Tests the console filter's parsing, the line format, the log file's rotation and the switches
 * that steer the file and front-end sinks. The file tests work on real files in a temporary folder
 * made afresh for each test, with sizes chosen just around the 500,000 byte limit. The last test
 * goes through a real spdlog logger, so it covers the path from a log call to the file and the
 * emitter.
 */
#include "logging/console_filter.h"
#include "logging/levels.h"
#include "logging/line_format.h"
#include "logging/log_file.h"
#include "logging/sinks.h"

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace sonvera::logging;
using spdlog::level::level_enum;

namespace {

class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes running side by side out of each
        // other's folders.
        dir = fs::temp_directory_path() / ("sonvera-logging-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "sonvera.log";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string contents() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Truncates and rewrites the file in place, so a LogFile already open on it still has the same
    // file.
    void fill(std::size_t bytes) const { std::ofstream(path, std::ios::binary) << std::string(bytes, 'o'); }

    fs::path dir, path;
};

// 19 characters and the line end, so the size sums below come out in round numbers.
const std::string twenty_bytes = "nineteen bytes line\n";

} // namespace

TEST(ConsoleFilterSpec, Table) {
    using L = spdlog::level::level_enum;
    // One value of the filter variable, whether it must give a warning, and which records must
    // then pass; a null value stands for an unset variable.
    struct Case {
        const char * value;
        bool warns;
        std::vector<std::tuple<const char *, L, bool>> records;
    };
    // Targets match by prefix, so murmex=off silences murmex_cpp. A bare target lets its own trace
    // records through and shuts out other targets, even their errors. The rows that warn still
    // expect info to pass.
    const std::vector<Case> cases = {
        {nullptr, false, {{"any", L::info, true}, {"any", L::debug, false}}},
        {"   ", false, {{"any", L::info, true}, {"any", L::debug, false}}},
        {"warn", false, {{"any", L::warn, true}, {"any", L::info, false}}},
        {"tarvo_app_lib=trace,info",
         false,
         {{"tarvo_app_lib::managers::model", L::trace, true},
          {"murmex_cpp", L::info, true},
          {"murmex_cpp", L::debug, false}}},
        {"info,murmex=off", false, {{"murmex_cpp", L::err, false}, {"other", L::info, true}}},
        {"tarvo_app_lib", false, {{"tarvo_app_lib::x", L::trace, true}, {"other", L::err, false}}},
        {"WARN,,", false, {{"x", L::warn, true}, {"x", L::info, false}}},
        {"/abc", false, {{"x", L::err, true}, {"x", L::warn, false}}},
        {"debug/a+b", false, {{"x", L::debug, true}}},
        {"foo=loud", true, {{"x", L::info, true}, {"x", L::debug, false}}},
        {"a=b=c", true, {{"x", L::info, true}}},
        {"info/abc(", true, {{"x", L::info, true}}},
        {"info/a/b", true, {{"x", L::info, true}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const ConsoleFilterBuild built = console_filter_from(c.value);
        EXPECT_EQ(built.warning.has_value(), c.warns);
        if (built.warning) {
            EXPECT_NE(built.warning->find(c.value), std::string::npos) << "the warning names the value";
        }
        // allows sees a target and a level but no message text, so the rows with a slash check
        // just the level part.
        for (const auto & [target, level, passes] : c.records)
            EXPECT_EQ(built.filter.allows(target, level), passes) << target << " " << level;
    }
}

TEST(LogLine, FormatIsUtcWithTargetAndLevel) {
    spdlog::details::log_msg record("tarvo_app_lib", spdlog::level::info, "hello");
    record.time =
        std::chrono::system_clock::time_point(std::chrono::seconds(1740837909)); // 2025-03-01 14:05:09
    EXPECT_EQ(format_log_line(record), "[2025-03-01][14:05:09][tarvo_app_lib][INFO] hello");
    record.level = spdlog::level::warn;
    // The date takes 12 characters, the time 10 and the bracketed target 15, so the level starts
    // at offset 37.
    EXPECT_EQ(format_log_line(record).substr(37), "[WARN] hello");
}

TEST_F(LogFolder, AFullFileIsReplacedAtStart) {
    fill(600'000);
    LogFile file(path, true);
    // The constructor alone has replaced the file, before any append.
    EXPECT_EQ(fs::file_size(path), 0u);
    file.append(twenty_bytes);
    EXPECT_EQ(contents(), twenty_bytes);
}

TEST_F(LogFolder, AWriteThatWouldPassTheLimitStartsAFreshFile) {
    fill(499'990);
    LogFile file(path, true);
    // 499,990 + 20 = 500,010 is past the limit, so the old content goes and just this line
    // remains.
    file.append(twenty_bytes);
    EXPECT_EQ(contents(), twenty_bytes);

    // Exactly reaching the limit is allowed.
    fill(499'980);
    LogFile exact(path, true);
    exact.append(twenty_bytes);
    EXPECT_EQ(fs::file_size(path), 500'000u);

    // A line longer than the limit is written whole into an empty file.
    const std::string huge(600'000, 'h');
    // The file stands at 500,000 bytes, so this append first deletes it; the size is not checked
    // again before the write into the new file.
    exact.append(huge);
    EXPECT_EQ(contents(), huge);
}

TEST_F(LogFolder, OnlyTheOwnerRotatesAndOthersFollowTheNewFile) {
    fill(600'000);
    LogFile other(path, false);
    EXPECT_EQ(fs::file_size(path), 600'000u);
    other.append(twenty_bytes);
    // A LogFile that does not rotate goes past the limit: 600,000 + 20.
    EXPECT_EQ(fs::file_size(path), 600'020u);

    LogFile owner(path, true); // replaces the full file
    owner.append("owner\n");
    // `other` still has the deleted file open; its append sees that the path names a different
    // inode and reopens, so the line lands after the owner's.
    other.append("other\n");
    EXPECT_EQ(contents(), "owner\nother\n");
}

TEST_F(LogFolder, TheRotationLockIsHeldByOneHolder) {
    const int first = claim_log_rotation(dir);
    ASSERT_GE(first, 0);
    // flock belongs to the open file description, so a second open conflicts even within one
    // process.
    EXPECT_EQ(claim_log_rotation(dir), -1);
    ::close(first);
    const int again = claim_log_rotation(dir);
    EXPECT_GE(again, 0);
    ::close(again);
    // The folder cannot be opened, which gives the same -1 as a lock held elsewhere.
    EXPECT_EQ(claim_log_rotation(dir / "missing"), -1);
}

TEST_F(LogFolder, FileAndFrontEndFollowTheSwitches) {
    // With -1 the sink holds no rotation lock and its destructor closes nothing.
    auto file_sink = std::make_shared<FileSink>(std::make_unique<LogFile>(path, true), -1);
    auto front_end = std::make_shared<FrontEndSink>();
    std::vector<ForwardedRecord> forwarded;
    // The emitter runs inside the log call on this thread, so the vector needs no lock.
    front_end->set_emitter([&](const ForwardedRecord & r) { forwarded.push_back(r); });
    spdlog::logger logger("tarvo_app_lib", {file_sink, front_end});
    // The logger's own level must let trace through, or the sinks' limits would not be what is
    // tested.
    logger.set_level(spdlog::level::trace);

    FILE_LOG_LEVEL = 4;
    WEBVIEW_LOG_ENABLED = false;
    logger.trace("dropped");
    logger.debug("kept");
    EXPECT_TRUE(forwarded.empty());

    WEBVIEW_LOG_ENABLED = true;
    // Warn has number 2 and is dropped by both sinks; error has number 1 and passes.
    FILE_LOG_LEVEL = 1;
    logger.warn("not at level 1");
    logger.error("failure");
    FILE_LOG_LEVEL = 9; // acts as 5
    logger.trace("fine detail");
    // The switches are global to the process; this puts back their initial values for tests that
    // run later.
    WEBVIEW_LOG_ENABLED = false;
    FILE_LOG_LEVEL = 4;

    const std::string text = contents();
    EXPECT_NE(text.find("[DEBUG] kept\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_EQ(text.find("not at level 1"), std::string::npos);
    EXPECT_NE(text.find("[ERROR] failure\n"), std::string::npos);
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].level, 5); // error
    EXPECT_TRUE(forwarded[0].message.ends_with("[tarvo_app_lib][ERROR] failure"));
    EXPECT_EQ(forwarded[1].level, 1); // trace
}
