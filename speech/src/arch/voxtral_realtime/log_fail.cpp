/*
 * Formats one printf-style message, cut to log_buffer_size, logs it as an error and returns the
 * caller's status unchanged.
 */
#include "arch/voxtral_realtime/log_fail.h"

#include "core/log.h"

#include <cstdarg>
#include <cstdio>

namespace murmex::voxtral_realtime {

murmex_status log_fail(murmex_status status, const char * format, ...) {
    char text[log_buffer_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Passed through %s so that a percent sign inside the finished text stays literal.
    log(MURMEX_LOG_ERROR, "%s", text);
    return status;
}

} // namespace murmex::voxtral_realtime
