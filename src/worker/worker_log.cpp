/*
 * Turns spdlog records into marked lines on standard error and lets the process end without
 * cutting a record short. The sink builds a record's whole output in memory and writes it under
 * one process-wide mutex. worker_exit takes the same mutex and never gives it back.
 */
#include "worker/worker_log.h"

#include "worker_protocol/frame.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <string>
#include <unistd.h>

namespace sonvera::worker {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
        return "TRACE";
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARN";
    default:
        return "ERROR";
    }
}

// The null_mutex makes the base class's own locking do nothing, so stderr_lock is what keeps
// records from different threads apart. The text is built in a local string, outside that lock.
class FramedStderrSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg & msg) override {
        const std::string_view message(msg.payload.data(), msg.payload.size());
        if (message.empty())
            return;
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        std::string out;
        std::size_t start = 0;
        // "a\r\nb" gives the lines "a" and "b". A newline at the very end adds no empty line, but
        // "a\n\nb" keeps its empty middle one.
        while (start < message.size()) {
            std::size_t end = message.find('\n', start);
            const bool last = end == std::string_view::npos;
            if (last)
                end = message.size();
            std::string_view line = message.substr(start, end - start);
            // A carriage return is dropped only in front of a newline; one that ends the message
            // stays.
            if (!last && !line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            out += '\x01';
            out += level_name(msg.level);
            out += '\t';
            out += target;
            out += '\t';
            out += line;
            out += '\n';
            start = end + 1;
        }
        std::lock_guard lock(stderr_lock());
        (void)worker_protocol::write_all(STDERR_FILENO, std::as_bytes(std::span(out.data(), out.size())));
    }
    void flush_() override {}
};

} // namespace

std::mutex & stderr_lock() {
    static std::mutex lock;
    return lock;
}

spdlog::level::level_enum parse_log_level(const char * value) {
    if (value == nullptr)
        return spdlog::level::info;
    std::string lower;
    for (const char * c = value; *c != '\0'; ++c)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    if (lower == "off")
        return spdlog::level::off;
    if (lower == "error")
        return spdlog::level::err;
    if (lower == "warn")
        return spdlog::level::warn;
    if (lower == "debug")
        return spdlog::level::debug;
    if (lower == "trace")
        return spdlog::level::trace;
    return spdlog::level::info;
}

void install_worker_logger(spdlog::level::level_enum level) {
    auto logger = std::make_shared<spdlog::logger>(std::string(worker_log_target),
                                                   std::make_shared<FramedStderrSink>());
    logger->set_level(level);
    spdlog::set_default_logger(logger);
    spdlog::set_level(level);
}

void worker_exit(int code) {
    // Never unlocked: other threads that want to log block here until the process is gone. The
    // caller must not hold the lock already, since std::mutex is not recursive. _exit skips static
    // destructors and exit handlers, which could otherwise run while another thread is still
    // working.
    stderr_lock().lock();
    ::_exit(code);
}

} // namespace sonvera::worker
