#include "core/kv_readers.h"

#include "core/log.h"
#include "core/model.h"

#include <cstring>

namespace murmex {
namespace {

constexpr int absent = 0;
constexpr int read_ok = 1;
constexpr int wrong_type = 2;

// The key's index when present and of `type`; the outcome otherwise.
int find_typed(const gguf_context * ctx, const char * key, gguf_type type, int64_t & index) {
    if (ctx == nullptr || key == nullptr) {
        return absent;
    }
    index = gguf_find_key(ctx, key);
    if (index < 0) {
        return absent;
    }
    return gguf_get_kv_type(ctx, index) == type ? read_ok : wrong_type;
}

murmex_status required_fault(const char * tag, const char * key) {
    log(MURMEX_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", tag, key);
    return MURMEX_STATUS_GGUF_LOAD_ERROR;
}

murmex_status optional_fault(const char * tag, const char * key) {
    log(MURMEX_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", tag, key);
    return MURMEX_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

int kv_try_string(const gguf_context * ctx, const char * key, std::string & out) {
    int64_t i = -1;
    const int found = find_typed(ctx, key, GGUF_TYPE_STRING, i);
    if (found != read_ok) {
        return found;
    }
    const char * value = gguf_get_val_str(ctx, i);
    if (value == nullptr) {
        return wrong_type;
    }
    out = value;
    return read_ok;
}

int kv_try_u32(const gguf_context * ctx, const char * key, uint32_t & out) {
    int64_t i = -1;
    const int found = find_typed(ctx, key, GGUF_TYPE_UINT32, i);
    if (found == read_ok) {
        out = gguf_get_val_u32(ctx, i);
    }
    return found;
}

int kv_try_f32(const gguf_context * ctx, const char * key, float & out) {
    int64_t i = -1;
    const int found = find_typed(ctx, key, GGUF_TYPE_FLOAT32, i);
    if (found == read_ok) {
        out = gguf_get_val_f32(ctx, i);
    }
    return found;
}

int kv_try_int(const gguf_context * ctx, const char * key, int32_t & out) {
    int64_t i = -1;
    if (find_typed(ctx, key, GGUF_TYPE_INT32, i) == read_ok) {
        out = gguf_get_val_i32(ctx, i);
        return read_ok;
    }
    const int found = find_typed(ctx, key, GGUF_TYPE_UINT32, i);
    if (found == read_ok) {
        out = static_cast<int32_t>(gguf_get_val_u32(ctx, i));
    }
    return found;
}

int kv_try_string_array(const gguf_context * ctx, const char * key, std::vector<std::string> & out) {
    int64_t i = -1;
    const int found = find_typed(ctx, key, GGUF_TYPE_ARRAY, i);
    if (found != read_ok) {
        return found;
    }
    if (gguf_get_arr_type(ctx, i) != GGUF_TYPE_STRING) {
        return wrong_type;
    }
    const size_t n = gguf_get_arr_n(ctx, i);
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t j = 0; j < n; ++j) {
        const char * value = gguf_get_arr_str(ctx, i, j);
        if (value == nullptr) {
            return wrong_type;
        }
        values.emplace_back(value);
    }
    out = std::move(values);
    return read_ok;
}

int kv_try_i32_array(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    int64_t i = -1;
    const int found = find_typed(ctx, key, GGUF_TYPE_ARRAY, i);
    if (found != read_ok) {
        return found;
    }
    if (gguf_get_arr_type(ctx, i) != GGUF_TYPE_INT32) {
        return wrong_type;
    }
    const size_t n = gguf_get_arr_n(ctx, i);
    const void * data = n > 0 ? gguf_get_arr_data(ctx, i) : nullptr;
    if (n > 0 && data == nullptr) {
        return wrong_type;
    }
    std::vector<int32_t> values(n);
    if (n > 0) {
        std::memcpy(values.data(), data, n * sizeof(int32_t));
    }
    out = std::move(values);
    return read_ok;
}

murmex_status kv_require_u32(const gguf_context * ctx, const char * key, const char * tag, uint32_t & out) {
    return kv_try_u32(ctx, key, out) == read_ok ? MURMEX_STATUS_OK : required_fault(tag, key);
}

murmex_status kv_require_f32(const gguf_context * ctx, const char * key, const char * tag, float & out) {
    return kv_try_f32(ctx, key, out) == read_ok ? MURMEX_STATUS_OK : required_fault(tag, key);
}

murmex_status kv_require_string(const gguf_context * ctx, const char * key, const char * tag, std::string & out) {
    return kv_try_string(ctx, key, out) == read_ok ? MURMEX_STATUS_OK : required_fault(tag, key);
}

murmex_status kv_optional_bool(const gguf_context * ctx, const char * key, const char * tag, bool default_value,
                               bool & out) {
    int64_t i = -1;
    switch (find_typed(ctx, key, GGUF_TYPE_BOOL, i)) {
    case absent: out = default_value; return MURMEX_STATUS_OK;
    case read_ok: out = gguf_get_val_bool(ctx, i); return MURMEX_STATUS_OK;
    default: return optional_fault(tag, key);
    }
}

murmex_status kv_optional_string(const gguf_context * ctx, const char * key, const char * tag,
                                 const std::string & default_value, std::string & out) {
    std::string value;
    switch (kv_try_string(ctx, key, value)) {
    case absent: out = default_value; return MURMEX_STATUS_OK;
    case read_ok: out = std::move(value); return MURMEX_STATUS_OK;
    default: return optional_fault(tag, key);
    }
}

murmex_status kv_optional_i32(const gguf_context * ctx, const char * key, const char * tag, int32_t default_value,
                              int32_t & out) {
    int64_t i = -1;
    switch (find_typed(ctx, key, GGUF_TYPE_INT32, i)) {
    case absent: out = default_value; return MURMEX_STATUS_OK;
    case read_ok: out = gguf_get_val_i32(ctx, i); return MURMEX_STATUS_OK;
    default: return optional_fault(tag, key);
    }
}

murmex_status read_capability_flags(const gguf_context * ctx, murmex_capabilities & caps) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const struct {
        const char * key;
        uint8_t murmex_capabilities::*flag;
    } flags[] = {
        {"stt.capability.translate", &murmex_capabilities::supports_translate},
        {"stt.capability.lang_detect", &murmex_capabilities::supports_language_detect},
        {"stt.capability.streaming", &murmex_capabilities::supports_streaming},
    };
    for (const auto & entry : flags) {
        int64_t i = -1;
        const int found = find_typed(ctx, entry.key, GGUF_TYPE_BOOL, i);
        if (found == wrong_type) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        if (found == read_ok) {
            caps.*entry.flag = gguf_get_val_bool(ctx, i) ? 1 : 0;
        }
    }
    return MURMEX_STATUS_OK;
}

murmex_status read_language_lists(const gguf_context * ctx, murmex_model & model) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    std::vector<std::string> list;
    int found = kv_try_string_array(ctx, "general.languages", list);
    if (found == wrong_type) return MURMEX_STATUS_GGUF_LOAD_ERROR;
    if (found == read_ok) model.set_languages(std::move(list));
    found = kv_try_string_array(ctx, "stt.translation.target_languages", list);
    if (found == wrong_type) return MURMEX_STATUS_GGUF_LOAD_ERROR;
    if (found == read_ok) model.set_target_languages(std::move(list));
    found = kv_try_string_array(ctx, "stt.translation.pairs", list);
    if (found == wrong_type) return MURMEX_STATUS_GGUF_LOAD_ERROR;
    if (found == read_ok) model.set_translation_pairs(std::move(list));
    return MURMEX_STATUS_OK;
}

}  // namespace murmex
