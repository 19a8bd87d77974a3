/*
 * Adds an in-memory sink to the key library's logger for the lifetime of one object, so that a
 * test can look for exact lines of the form "info tarvo-keys shortcuts initialized".
 */
#pragma once
// The key library's log lines, kept in memory while a test runs.

#include "log.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace hotkeys::testing {

class LogCapture {
public:
    // Keeps the newest 1000 lines; older ones drop out.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
        sink_->set_pattern("%l %v");
        hotkeys_log().sinks().push_back(sink_);
        hotkeys_log().set_level(spdlog::level::debug);
    }
    ~LogCapture() { std::erase(hotkeys_log().sinks(), sink_); }
    // The formatter ends each line with a line break, which must go before exact comparison.
    std::vector<std::string> lines() const {
        auto all = sink_->last_formatted();
        for (auto & line : all)
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
        return all;
    }
    long count(const std::string & line) const {
        auto all = lines();
        return std::count(all.begin(), all.end(), line);
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

} // namespace hotkeys::testing
