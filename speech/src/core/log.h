#pragma once

// The library's own logging: every message goes to the callback installed with murmex_log_set, or to
// standard error before one is installed.

#include "murmex.h"

#include <ggml.h>

namespace murmex {

// Messages longer than this are cut; the terminating NUL takes the last byte of the buffer.
inline constexpr int log_buffer_size = 1024;

// printf-style; the text reaches the callback as formatted (no newline is added or removed).
void log(int level, const char * format, ...) __attribute__((format(printf, 2, 3)));

// Logs one error line and hands back the status to return, so a failing check stays one statement.
murmex_status log_fail(murmex_status status, const char * format, ...) __attribute__((format(printf, 2, 3)));

// Hands a text straight to the installed callback; nothing when none or the silent sink is installed.
void log_callback_only(int level, const char * text);

// Whether murmex_log_set was ever called in this process.
bool log_sink_installed();

// ggml's log callback: maps ggml's level and drops one trailing newline.
void ggml_log_forward(ggml_log_level level, const char * text, void * unused);

// The library level for one of ggml's levels.
int log_level_from_ggml(int ggml_level);

} // namespace murmex
