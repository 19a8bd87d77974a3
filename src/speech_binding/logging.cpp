/*
 * Passes the speech library's log lines to spdlog and, on the side, keeps the first error text for
 * a capture active on the same thread. Each line is mapped to a level, stripped of trailing
 * newlines and sent to a logger named after its target. Captures work without any lock because the
 * pointer to the active one is thread-local.
 */
#include "speech_binding/logging.h"

#include "speech_binding/text.h"

#include <murmex.h>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace sonvera::murmex_cpp {
namespace {

// A message logged on another thread does not reach the capture made on this one.
thread_local NativeErrorCapture * active_capture = nullptr;

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    static std::mutex creating;
    // Covers both lookup and registration: spdlog throws when a name is registered twice, which
    // two threads could otherwise cause.
    std::lock_guard lock(creating);
    const std::string name(target);
    if (auto existing = spdlog::get(name))
        return existing;
    auto fallback = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(name, fallback->sinks().begin(), fallback->sinks().end());
    // The default logger's level decides for every target (log_enabled).
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

} // namespace

// Captures nest: each remembers the one it replaces and the destructor restores it, so they must
// end in reverse order on the thread that made them.
NativeErrorCapture::NativeErrorCapture() : outer_(active_capture) {
    active_capture = this;
}

NativeErrorCapture::~NativeErrorCapture() {
    active_capture = outer_;
}

bool log_enabled(spdlog::level::level_enum level) {
    return spdlog::default_logger_raw()->should_log(level);
}

void log_record(std::string_view target, spdlog::level::level_enum level, std::string_view message) {
    if (!log_enabled(level))
        return;
    // The message is data, never a format string.
    logger_for(target)->log(level, "{}", message);
}

void forward_native_log(int level, const char * text, void *) {
    if (text == nullptr)
        return;
    spdlog::level::level_enum mapped;
    switch (level) {
    case MURMEX_LOG_INFO:
    case MURMEX_LOG_CONT:
        mapped = spdlog::level::info;
        break;
    case MURMEX_LOG_WARN:
        mapped = spdlog::level::warn;
        break;
    case MURMEX_LOG_ERROR:
        mapped = spdlog::level::err;
        break;
    case MURMEX_LOG_DEBUG:
        mapped = spdlog::level::debug;
        break;
    default:
        return;
    }
    NativeErrorCapture * capture = active_capture;
    // An empty first_error_ means nothing was kept so far; later errors are logged but do not
    // replace the first.
    const bool keep = mapped == spdlog::level::err && capture != nullptr && capture->first_error_.empty();
    // An error wanted by a capture goes on even when logging is off for its level; log_record then
    // drops only the output.
    if (!keep && !log_enabled(mapped))
        return;
    std::string message = from_c_text(text);
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    if (keep)
        capture->first_error_ = message;
    log_record(native_log_target, mapped, message);
}

} // namespace sonvera::murmex_cpp
