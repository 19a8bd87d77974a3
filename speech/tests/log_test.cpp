/*
 * Tests the library's logging from the call to the sink: cutting of long messages, forwarding of
 * ggml's lines, level mapping, and the turning of exceptions into statuses and log lines. Tests on
 * the LogTest fixture collect messages in memory through a callback. Those that depend on standard
 * error or on which sink is installed run their body in a child process, so its output can be read
 * and its sink does not affect later tests.
 */
#include <gtest/gtest.h>

#include "child_process.h"
#include "core/guard.h"
#include "core/log.h"
#include "murmex.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// ggml's own logging entry, exported but declared only in its internal header.
extern "C" void ggml_log_internal(ggml_log_level level, const char * format, ...);

namespace {

struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};

void capture(int level, const char * text, void * user_data) {
    static_cast<Captured *>(user_data)->lines.emplace_back(level, text);
}

// A sink that fails on each message, used to show that the exception does not escape from the
// logging call.
void throwing(int, const char *, void *) {
    throw std::runtime_error("sink failed");
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { murmex_log_set(capture, &captured); }
    // The callback points at the fixture's `captured`, so it has to be removed before the fixture
    // is destroyed.
    void TearDown() override { murmex_log_set(nullptr, nullptr); }
    Captured captured;
};

}  // namespace

TEST_F(LogTest, LongMessageIsCutTo1023Bytes) {
    const std::string long_text(2000, 'x');
    murmex::log(MURMEX_LOG_WARN, "%s", long_text.c_str());
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].first, MURMEX_LOG_WARN);
    EXPECT_EQ(captured.lines[0].second, long_text.substr(0, 1023));
}

TEST_F(LogTest, OwnMessagesKeepTheirNewlines) {
    murmex::log(MURMEX_LOG_INFO, "line %d\n", 1);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].second, "line 1\n");
}

TEST_F(LogTest, GgmlLinesLoseOneTrailingNewlineAndGetTheMappedLevel) {
    // Only one newline is taken off: "two\n\n" arrives as "two\n", and "three", which has none,
    // arrives whole. The null text on the fourth call yields no line, which is why three are
    // expected.
    murmex::ggml_log_forward(GGML_LOG_LEVEL_WARN, "one\n", nullptr);
    murmex::ggml_log_forward(GGML_LOG_LEVEL_ERROR, "two\n\n", nullptr);
    murmex::ggml_log_forward(GGML_LOG_LEVEL_DEBUG, "three", nullptr);
    murmex::ggml_log_forward(GGML_LOG_LEVEL_INFO, nullptr, nullptr);
    ASSERT_EQ(captured.lines.size(), 3u);
    EXPECT_EQ(captured.lines[0], std::make_pair(int{MURMEX_LOG_WARN}, std::string("one")));
    EXPECT_EQ(captured.lines[1], std::make_pair(int{MURMEX_LOG_ERROR}, std::string("two\n")));
    EXPECT_EQ(captured.lines[2], std::make_pair(int{MURMEX_LOG_DEBUG}, std::string("three")));
}

TEST(LogLevels, GgmlLevelsMapToTheLibrarysOwn) {
    // The last two inputs, 6 and -1, lie outside ggml's level values 0 to 5 and fall back to INFO.
    const std::vector<std::pair<int, int>> table = {
        {0, MURMEX_LOG_NONE}, {1, MURMEX_LOG_DEBUG}, {2, MURMEX_LOG_INFO}, {3, MURMEX_LOG_WARN},
        {4, MURMEX_LOG_ERROR}, {5, MURMEX_LOG_CONT}, {6, MURMEX_LOG_INFO}, {-1, MURMEX_LOG_INFO},
    };
    for (const auto & [ggml_level, expected] : table) {
        EXPECT_EQ(murmex::log_level_from_ggml(ggml_level), expected) << "ggml level " << ggml_level;
    }
}

TEST_F(LogTest, GgmlOwnLinesReachTheCallback) {
    // Goes in through ggml's own logger instead of calling the forwarder directly, so it passes
    // only if the library has hooked itself into ggml.
    ggml_log_internal(GGML_LOG_LEVEL_WARN, "from ggml %d\n", 7);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].second, "from ggml 7");
}

TEST(LogSink, BeforeAnyCallEveryMessageGoesToStandardErrorOnItsOwnLine) {
    // The default output exists only until a sink is first set, so the test means nothing once
    // another test in the same process has set one.
    if (murmex::log_sink_installed()) {
        GTEST_SKIP() << "an earlier test in this process installed a sink";
    }
    auto child = murmex_test::run_in_child([] {
        murmex::log(MURMEX_LOG_INFO, "first");
        murmex::log(MURMEX_LOG_ERROR, "second %s", "line");
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.standard_error, "first\nsecond line\n");
}

TEST(LogSink, SilentSinkDropsEverything) {
    auto child = murmex_test::run_in_child([] {
        // Setting a null callback is not the same as never setting one: the former drops messages,
        // while the latter prints them to standard error.
        murmex_log_set(nullptr, nullptr);
        murmex::log(MURMEX_LOG_ERROR, "dropped");
        murmex::ggml_log_forward(GGML_LOG_LEVEL_ERROR, "dropped too\n", nullptr);
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.standard_error, "");
}

TEST(LogSink, ThrowingCallbackDropsEachMessageOnceAndWorkGoesOn) {
    auto child = murmex_test::run_in_child([] {
        murmex_log_set(throwing, nullptr);
        murmex::log(MURMEX_LOG_WARN, "a");
        murmex::log(MURMEX_LOG_WARN, "b");
        // A value other than 0 shows that the body ran to its end after both throws.
        return 3;
    });
    EXPECT_EQ(child.exit_code, 3);
    EXPECT_EQ(child.standard_error,
              "murmex: log callback threw; message dropped: a\n"
              "murmex: log callback threw; message dropped: b\n");
}

TEST_F(LogTest, GuardTurnsExceptionsIntoStatusesNamingTheEntryPoint) {
    EXPECT_EQ(murmex::guarded("murmex_x", []() -> murmex_status { throw std::bad_alloc(); }),
              MURMEX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(murmex::guarded("murmex_x", []() -> murmex_status { throw std::runtime_error("boom"); }),
              MURMEX_STATUS_BACKEND_ERROR);
    // An int is not a std::exception and has no text to report, so the logged line says only
    // "unknown".
    EXPECT_EQ(murmex::guarded("murmex_x", []() -> murmex_status { throw 5; }), MURMEX_STATUS_BACKEND_ERROR);
    // Teardown gives the caller no status to test here; its exception shows only as a line, at
    // WARN where the guarded calls use ERROR.
    murmex::guarded_teardown("murmex_y", [] { throw std::runtime_error("late"); });
    ASSERT_EQ(captured.lines.size(), 4u);
    EXPECT_EQ(captured.lines[0], std::make_pair(int{MURMEX_LOG_ERROR}, std::string("murmex_x: out of memory")));
    EXPECT_EQ(captured.lines[1].second, "murmex_x: caught backend exception: boom");
    EXPECT_EQ(captured.lines[2].second, "murmex_x: caught unknown backend exception");
    EXPECT_EQ(captured.lines[3],
              std::make_pair(int{MURMEX_LOG_WARN},
                             std::string("murmex_y: caught backend exception during teardown: late")));
}
