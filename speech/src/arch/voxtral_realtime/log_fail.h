#pragma once

// Logs one error line and hands back the status to return, so a failing check stays one statement.

#include "murmex.h"

namespace murmex::voxtral_realtime {

murmex_status log_fail(murmex_status status, const char * format, ...) __attribute__((format(printf, 2, 3)));

} // namespace murmex::voxtral_realtime
