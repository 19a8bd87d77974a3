#pragma once

// The library's stream functions, as the binding calls them. The speech library does not export them
// yet; until its header declares them, these stand-ins answer "not implemented". Once it does,
// argument-dependent lookup finds the library's own functions, and overload resolution picks them: the
// stand-ins need a user-defined conversion of their first argument.

#include <murmex.h>

namespace sonvera::murmex_cpp::native_stream {

struct AnySession {
    AnySession(const murmex_session *) {}
};

inline murmex_status murmex_stream_begin(AnySession, const murmex_run_params *,
                                         const murmex_stream_params *) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}
inline murmex_status murmex_stream_feed(AnySession, const float *, int, murmex_stream_update *) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}
inline murmex_status murmex_stream_finalize(AnySession, murmex_stream_update *) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}
inline void murmex_stream_reset(AnySession) {}
inline int murmex_stream_get_state(AnySession) {
    return MURMEX_STREAM_IDLE;
}
inline murmex_status murmex_stream_get_text(AnySession, murmex_stream_text *) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}

} // namespace sonvera::murmex_cpp::native_stream
