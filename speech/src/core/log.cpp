#include "core/log.h"

#include "murmex.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace murmex {
namespace {

// The callback and its user data travel together in one immutable record, so a reader never pairs a
// callback with another call's user data. Records are never freed: a reader on another thread may still
// hold the previous one. Each links to its predecessor so all of them stay reachable.
struct LogSink {
    murmex_log_callback callback; // null: the silent sink
    void * user_data;
    const LogSink * previous;
};

std::atomic<const LogSink *> installed_sink{nullptr};
std::mutex install_mutex;

void dispatch(int level, const char * text) {
    const LogSink * sink = installed_sink.load(std::memory_order_acquire);
    if (sink == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (sink->callback == nullptr) {
        return;
    }
    try {
        sink->callback(level, text, sink->user_data);
    } catch (...) {
        std::fprintf(stderr, "murmex: log callback threw; message dropped: %s\n", text);
    }
}

} // namespace

void log_callback_only(int level, const char * text) {
    const LogSink * sink = installed_sink.load(std::memory_order_acquire);
    if (sink == nullptr || sink->callback == nullptr) {
        return;
    }
    try {
        sink->callback(level, text, sink->user_data);
    } catch (...) {
        std::fprintf(stderr, "murmex: log callback threw; message dropped: %s\n", text);
    }
}

bool log_sink_installed() {
    return installed_sink.load(std::memory_order_acquire) != nullptr;
}

int log_level_from_ggml(int ggml_level) {
    switch (ggml_level) {
    case 0:
        return MURMEX_LOG_NONE;
    case 1:
        return MURMEX_LOG_DEBUG;
    case 2:
        return MURMEX_LOG_INFO;
    case 3:
        return MURMEX_LOG_WARN;
    case 4:
        return MURMEX_LOG_ERROR;
    case 5:
        return MURMEX_LOG_CONT;
    default:
        return MURMEX_LOG_INFO;
    }
}

void log(int level, const char * format, ...) {
    char buffer[log_buffer_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    dispatch(level, buffer);
}

murmex_status log_fail(murmex_status status, const char * format, ...) {
    char buffer[log_buffer_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    dispatch(MURMEX_LOG_ERROR, buffer);
    return status;
}

void ggml_log_forward(ggml_log_level level, const char * text, void * /*unused*/) {
    if (text == nullptr) {
        return;
    }
    char buffer[log_buffer_size];
    std::snprintf(buffer, sizeof buffer, "%s", text);
    const size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') {
        buffer[length - 1] = '\0';
    }
    dispatch(log_level_from_ggml(static_cast<int>(level)), buffer);
}

} // namespace murmex

extern "C" void murmex_log_set(murmex_log_callback callback, void * user_data) {
    try {
        std::lock_guard lock(murmex::install_mutex);
        const auto * sink =
            new murmex::LogSink{callback, user_data, murmex::installed_sink.load(std::memory_order_relaxed)};
        murmex::installed_sink.store(sink, std::memory_order_release);
    } catch (...) {
        // Out of memory: the previous sink stays installed.
    }
    ggml_log_set(murmex::ggml_log_forward, nullptr);
}
