// The toolkit's log lines carry their source's own target, as the logging filter selects them.
#include "audio_toolkit/log.h"

#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonvera::audio_toolkit {
namespace {

struct Line {
    std::string target;
    spdlog::level::level_enum level;
    std::string message;
};

class LogLineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> lines;

protected:
    void sink_it_(const spdlog::details::log_msg & msg) override {
        // The name and the payload are views that need not outlive this call, so both are copied
        // into strings. The payload is the message before the sink's pattern is applied.
        lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                         std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
};

TEST(ToolkitLog, LinesCarryTheirTargetAndTheDefaultLevelDecides) {
    auto sink = std::make_shared<LogLineSink>();
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("tarvo_app_lib", sink);
    // At this level the warning and the info line pass and the debug line is dropped, which leaves
    // two of the three.
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);

    log_warn("tarvo_app_lib::audio_toolkit::test_one", "Skipping {} packet{}", 2, "s");
    // Only the format string is parsed for placeholders, so braces inside an argument must come
    // out unchanged.
    log_info("tarvo_app_lib::audio_toolkit::test_two", "{}", "braces {} stay text");
    log_debug("tarvo_app_lib::audio_toolkit::test_one", "hidden at info");
    // The old logger goes back before the checks, because a failing ASSERT leaves the test at once
    // and would otherwise leave this logger in place for later tests.
    spdlog::set_default_logger(previous);

    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0].target, "tarvo_app_lib::audio_toolkit::test_one");
    EXPECT_EQ(sink->lines[0].level, spdlog::level::warn);
    EXPECT_EQ(sink->lines[0].message, "Skipping 2 packets");
    EXPECT_EQ(sink->lines[1].target, "tarvo_app_lib::audio_toolkit::test_two");
    EXPECT_EQ(sink->lines[1].message, "braces {} stay text");
}

} // namespace
} // namespace sonvera::audio_toolkit
