/*
 * Three spdlog sinks that format a passing record with format_log_line and send it to a
 * descriptor, the log file or a callback. base_sink holds its mutex around sink_it_, so records
 * reach one sink one at a time.
 */
#include "logging/sinks.h"

#include "logging/levels.h"
#include "logging/line_format.h"

#include <unistd.h>

#include <cerrno>

namespace sonvera::logging {
namespace {

void write_line(int fd, std::string line) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

void ConsoleSink::sink_it_(const spdlog::details::log_msg & record) {
    const std::string_view target(record.logger_name.data(), record.logger_name.size());
    if (filter_.allows(target, record.level))
        write_line(fd_, format_log_line(record));
}

FileSink::~FileSink() {
    // Closing the descriptor gives up the rotation lock.
    if (rotation_lock_fd_ >= 0)
        ::close(rotation_lock_fd_);
}

void FileSink::sink_it_(const spdlog::details::log_msg & record) {
    if (!passes_file_level(record.level))
        return;
    file_->append(format_log_line(record) + '\n');
}

void FrontEndSink::set_emitter(RecordEmitter emitter) {
    // This is the mutex held during sink_it_, so the emitter is never replaced in mid-call; an
    // emitter that logged back into this sink would deadlock on it.
    std::lock_guard lock(mutex_);
    emitter_ = std::move(emitter);
}

void FrontEndSink::sink_it_(const spdlog::details::log_msg & record) {
    if (!emitter_ || !WEBVIEW_LOG_ENABLED.load(std::memory_order_relaxed) || !passes_file_level(record.level))
        return;
    // Turns the numbering round: error 1 becomes 5, trace 5 becomes 1.
    emitter_({format_log_line(record), static_cast<std::uint8_t>(6 - level_number(record.level))});
}

} // namespace sonvera::logging
