/*
 * Reads an optional unsigned key into a signed count, with 0, 1 and anything else from kv_try_u32
 * meaning absent, read and mistyped.
 */
#include "core/kv_count.h"

#include "core/kv_readers.h"
#include "core/log.h"

namespace murmex {

murmex_status kv_optional_count(const gguf_context * gguf, const char * key, int64_t limit, const char * tag,
                                int32_t & out) {
    uint32_t value = 0;
    const int found = kv_try_u32(gguf, key, value);
    if (found == 0) {
        return MURMEX_STATUS_OK;
    }
    if (found != 1) {
        log(MURMEX_LOG_ERROR, "%s: \"%s\" has wrong type", tag, key);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Compared as 64-bit signed; `limit` should stay within int32_t so that the cast below keeps
    // the value.
    if (value > limit) {
        log(MURMEX_LOG_ERROR, "%s: \"%s\" = %u is above %lld", tag, key, value,
            static_cast<long long>(limit));
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    out = static_cast<int32_t>(value);
    return MURMEX_STATUS_OK;
}

} // namespace murmex
