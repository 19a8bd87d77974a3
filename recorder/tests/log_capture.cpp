/*
 * Collects what reaches spdlog's default logger into one list that tests copy, clear or count. A
 * static initializer adds the sink, and lines_lock covers each access because logging and reading
 * can happen on different threads.
 */
#include "log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace recorder::testing {
namespace {

std::mutex lines_lock;
std::vector<LogLine> lines;

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg & msg) override {
        // The mutex in base_sink covers only calls into the sink; the readers below use this one.
        // The message holds views, so its texts are copied into strings.
        std::lock_guard guard(lines_lock);
        lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                         std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

// Must stay below lines and lines_lock: initialization within a file follows the order of
// definition.
const bool installed = [] {
    spdlog::default_logger()->sinks().push_back(std::make_shared<CaptureSink>());
    spdlog::default_logger()->set_level(spdlog::level::trace);
    return true;
}();

} // namespace

std::vector<LogLine> log_lines() {
    std::lock_guard guard(lines_lock);
    return lines;
}

void clear_log() {
    std::lock_guard guard(lines_lock);
    lines.clear();
}

int count_log(const std::string & part) {
    std::lock_guard guard(lines_lock);
    int n = 0;
    for (const LogLine & l : lines)
        n += l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

int count_log(const std::string & part, spdlog::level::level_enum level) {
    std::lock_guard guard(lines_lock);
    int n = 0;
    for (const LogLine & l : lines)
        n += l.level == level && l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

} // namespace recorder::testing
