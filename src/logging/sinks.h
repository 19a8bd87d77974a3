#pragma once

#include "logging/console_filter.h"
#include "logging/log_file.h"

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace sonvera::logging {

// Standard output or standard error, filtered by target and level.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    ConsoleSink(int fd, ConsoleFilter filter) : fd_(fd), filter_(std::move(filter)) {}

protected:
    void sink_it_(const spdlog::details::log_msg & record) override;
    void flush_() override {}

private:
    int fd_;
    ConsoleFilter filter_;
};

// The log file, filtered by FILE_LOG_LEVEL. Keeps the rotation lock, when it holds one, for its life.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    FileSink(std::unique_ptr<LogFile> file, int rotation_lock_fd)
        : file_(std::move(file)), rotation_lock_fd_(rotation_lock_fd) {}
    ~FileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg & record) override;
    void flush_() override {}

private:
    std::unique_ptr<LogFile> file_;
    int rotation_lock_fd_;
};

// One record as the front end receives it: the formatted line, and 1 trace .. 5 error.
struct ForwardedRecord {
    std::string message;
    std::uint8_t level = 0;
};
using RecordEmitter = std::function<void(const ForwardedRecord &)>;

// Forwards records to the front end while WEBVIEW_LOG_ENABLED is on, filtered by FILE_LOG_LEVEL. The
// window layer sets the emitter, which must not block and must not log; until then records are dropped.
class FrontEndSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void set_emitter(RecordEmitter emitter);

protected:
    void sink_it_(const spdlog::details::log_msg & record) override;
    void flush_() override {}

private:
    RecordEmitter emitter_;
};

} // namespace sonvera::logging
