/*
 * Keeps log records of debug level and above that go through spdlog's default logger in one
 * process-wide list, guarded by a mutex. Searches work on a copy of that list, so other threads
 * can go on logging meanwhile. Records stay from test to test until the list is cleared, so exact
 * counts need a clear beforehand.
 */
#include "log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace sonvera::engine_supervisor::testing {
namespace {

std::mutex lines_mutex;
std::vector<LogLine> lines;

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg & msg) override {
        // The sink's own mutex only orders the logging threads; readers of the list don't take it,
        // so the list needs its own lock.
        std::lock_guard lock(lines_mutex);
        lines.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                         std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
};

} // namespace

void capture_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto logger = std::make_shared<spdlog::logger>("", std::make_shared<CaptureSink>());
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    });
}

void clear_logs() {
    std::lock_guard lock(lines_mutex);
    lines.clear();
}

std::vector<LogLine> logged() {
    std::lock_guard lock(lines_mutex);
    return lines;
}

std::vector<LogLine> logged_with(std::string_view text) {
    std::vector<LogLine> out;
    for (auto & line : logged())
        if (line.message.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

std::size_t logged_exactly(std::string_view text) {
    std::size_t count = 0;
    for (auto & line : logged())
        count += line.message == text;
    return count;
}

std::size_t logged_exactly_by_now(std::string_view text, std::size_t expected) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (logged_exactly(text) < expected && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counted afresh after the wait, so a timeout returns the smaller number and a surplus the
    // larger.
    return logged_exactly(text);
}

} // namespace sonvera::engine_supervisor::testing
