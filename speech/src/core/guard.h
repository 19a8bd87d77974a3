#pragma once

// Keeps exceptions inside the library: every entry point that calls into a family runs the call through
// one of these and turns what escapes into a status and a log line naming the entry point.

#include "core/log.h"
#include "murmex.h"

#include <exception>
#include <new>

namespace murmex {

template <class Body>
murmex_status guarded(const char * entry_point, Body && body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        log(MURMEX_LOG_ERROR, "%s: out of memory", entry_point);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception & e) {
        log(MURMEX_LOG_ERROR, "%s: caught backend exception: %s", entry_point, e.what());
        return MURMEX_STATUS_BACKEND_ERROR;
    } catch (...) {
        log(MURMEX_LOG_ERROR, "%s: caught unknown backend exception", entry_point);
        return MURMEX_STATUS_BACKEND_ERROR;
    }
}

// Teardown reports nothing to the caller; what escapes is logged as a warning.
template <class Body>
void guarded_teardown(const char * entry_point, Body && body) noexcept {
    try {
        body();
    } catch (const std::exception & e) {
        log(MURMEX_LOG_WARN, "%s: caught backend exception during teardown: %s", entry_point, e.what());
    } catch (...) {
        log(MURMEX_LOG_WARN, "%s: caught unknown backend exception during teardown", entry_point);
    }
}

}  // namespace murmex
