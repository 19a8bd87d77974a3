/*
 * Looks up GGUF metadata keys and compares the stored type before fetching a value, because the
 * gguf getters abort on a mismatch. The free functions report absent, read or wrong type; the
 * required ones turn anything but a read into a load error, and the optional ones put in a default
 * for an absent key. KvReader adds a key prefix and range checks to such lookups and keeps one
 * flag, ok_, which the first fault clears and nothing sets again. From then on its readers leave
 * their outputs alone, so a chain of calls needs a single status check at the end.
 */
#include "core/kv_readers.h"

#include "core/log.h"
#include "core/model.h"

#include <cmath>
#include <cstring>

namespace murmex {
namespace {

// The kv_try functions return these as plain ints and callers elsewhere test the bare numbers, as
// kv_optional_count does with 0 and 1, so the values must not change.
constexpr int absent = 0;
constexpr int read_ok = 1;
constexpr int wrong_type = 2;

// The key's index when present and of `type`; the outcome otherwise.
int find_typed(const gguf_context * ctx, const char * key, gguf_type type, int64_t & index) {
    // A null context reads as a file without the key: optional readers then give their default and
    // required ones fail.
    if (ctx == nullptr || key == nullptr) {
        return absent;
    }
    index = gguf_find_key(ctx, key);
    if (index < 0) {
        return absent;
    }
    return gguf_get_kv_type(ctx, index) == type ? read_ok : wrong_type;
}

// Absent and mistyped share one message here, because a required key is unusable either way.
murmex_status required_fault(const char * tag, const char * key) {
    log(MURMEX_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", tag, key);
    return MURMEX_STATUS_GGUF_LOAD_ERROR;
}

murmex_status optional_fault(const char * tag, const char * key) {
    log(MURMEX_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", tag, key);
    return MURMEX_STATUS_GGUF_LOAD_ERROR;
}

} // namespace

// `out` is assigned only after both the type and the pointer have been checked, so a caller's
// earlier value survives a failure.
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

// Tries the signed type first and asks again for the unsigned one, so the answer is wrong type
// only when neither matches. An unsigned 3000000000 comes out as -1294967296; callers that need a
// range check should use KvReader, which widens first.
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
    // GGUF_TYPE_ARRAY says nothing about the elements, so their type needs its own check before
    // any is fetched.
    if (gguf_get_arr_type(ctx, i) != GGUF_TYPE_STRING) {
        return wrong_type;
    }
    const size_t n = gguf_get_arr_n(ctx, i);
    // Collected aside and moved at the end, so a null element halfway through leaves `out` as it
    // was.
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
    // An empty array is a valid read that yields an empty vector; its data pointer is neither
    // fetched nor judged.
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

// On failure `out` keeps its earlier value, as kv_try_u32 writes only after a successful read.
murmex_status kv_require_u32(const gguf_context * ctx, const char * key, const char * tag, uint32_t & out) {
    return kv_try_u32(ctx, key, out) == read_ok ? MURMEX_STATUS_OK : required_fault(tag, key);
}

murmex_status kv_require_f32(const gguf_context * ctx, const char * key, const char * tag, float & out) {
    return kv_try_f32(ctx, key, out) == read_ok ? MURMEX_STATUS_OK : required_fault(tag, key);
}

murmex_status kv_require_string(const gguf_context * ctx, const char * key, const char * tag,
                                std::string & out) {
    return kv_try_string(ctx, key, out) == read_ok ? MURMEX_STATUS_OK : required_fault(tag, key);
}

// Only an absent key gets the default. A key of another type is an error and leaves `out`
// untouched, so a malformed file is not mistaken for one that omits the setting.
murmex_status kv_optional_bool(const gguf_context * ctx, const char * key, const char * tag,
                               bool default_value, bool & out) {
    int64_t i = -1;
    switch (find_typed(ctx, key, GGUF_TYPE_BOOL, i)) {
    case absent:
        out = default_value;
        return MURMEX_STATUS_OK;
    case read_ok:
        out = gguf_get_val_bool(ctx, i);
        return MURMEX_STATUS_OK;
    default:
        return optional_fault(tag, key);
    }
}

murmex_status kv_optional_string(const gguf_context * ctx, const char * key, const char * tag,
                                 const std::string & default_value, std::string & out) {
    std::string value;
    switch (kv_try_string(ctx, key, value)) {
    case absent:
        out = default_value;
        return MURMEX_STATUS_OK;
    case read_ok:
        out = std::move(value);
        return MURMEX_STATUS_OK;
    default:
        return optional_fault(tag, key);
    }
}

// Accepts INT32 alone: a key stored as UINT32 is refused here, although kv_try_int would take it.
murmex_status kv_optional_i32(const gguf_context * ctx, const char * key, const char * tag,
                              int32_t default_value, int32_t & out) {
    int64_t i = -1;
    switch (find_typed(ctx, key, GGUF_TYPE_INT32, i)) {
    case absent:
        out = default_value;
        return MURMEX_STATUS_OK;
    case read_ok:
        out = gguf_get_val_i32(ctx, i);
        return MURMEX_STATUS_OK;
    default:
        return optional_fault(tag, key);
    }
}

// Pairs each key with a pointer to its capability field, so a new flag needs one more table row.
// An absent key keeps what `caps` already held, which lets the caller set defaults first. A
// mistyped key ends the loop, with the flags before it already written.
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

// Divides the tensor count rather than multiplying the layer count, which could overflow. With 100
// tensors and 8 per layer, 100 / 8 is 12, so 12 layers pass and 13 are refused.
murmex_status check_layer_count(const gguf_context * ctx, const char * tag, const char * what, int64_t n_layers,
                                int64_t tensors_per_layer) {
    const int64_t held = ctx != nullptr ? gguf_get_n_tensors(ctx) : 0;
    // The test for at least one tensor per layer must come before the division, which it shields
    // from a zero divisor. A null context holds 0 tensors, so only a count of 0 passes.
    if (n_layers >= 0 && tensors_per_layer >= 1 && n_layers <= held / tensors_per_layer) {
        return MURMEX_STATUS_OK;
    }
    log(MURMEX_LOG_ERROR, "%s: %s (%lld) is more than the file's %lld tensors can hold", tag, what,
        static_cast<long long>(n_layers), static_cast<long long>(held));
    return MURMEX_STATUS_GGUF_LOAD_ERROR;
}

// Reads three independent optional lists. An absent one leaves the model's own setting alone,
// while a mistyped one fails the load with the lists before it already set.
murmex_status read_language_lists(const gguf_context * ctx, murmex_model & model) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    std::vector<std::string> list;
    int found = kv_try_string_array(ctx, "general.languages", list);
    if (found == wrong_type)
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    if (found == read_ok)
        model.set_languages(std::move(list));
    // `list` may have been moved from by now, but kv_try_string_array replaces it whole on a read,
    // and it is used only after one.
    found = kv_try_string_array(ctx, "stt.translation.target_languages", list);
    if (found == wrong_type)
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    if (found == read_ok)
        model.set_target_languages(std::move(list));
    found = kv_try_string_array(ctx, "stt.translation.pairs", list);
    if (found == wrong_type)
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    if (found == read_ok)
        model.set_translation_pairs(std::move(list));
    return MURMEX_STATUS_OK;
}

namespace {

// Widens to 64 bits so that take_int sees the true unsigned value: 3000000000 stays positive and
// fails an upper bound instead of turning negative.
int try_u32_wide(const gguf_context * ctx, const char * key, int64_t & out) {
    uint32_t value = 0;
    const int found = kv_try_u32(ctx, key, value);
    if (found == read_ok) {
        out = value;
    }
    return found;
}

// Gives the same three answers as find_typed, for INT32 only; `key` must not be null.
int try_i32(const gguf_context * ctx, const char * key, int32_t & out) {
    const int64_t i = ctx != nullptr ? gguf_find_key(ctx, key) : -1;
    if (i < 0) {
        return absent;
    }
    if (gguf_get_kv_type(ctx, i) != GGUF_TYPE_INT32) {
        return wrong_type;
    }
    out = gguf_get_val_i32(ctx, i);
    return read_ok;
}

} // namespace

// Keeps the pointers without copying the text, so the context, tag and prefix must outlive the
// reader. The prefix may be empty but not null.
KvReader::KvReader(const gguf_context * ctx, const char * tag, const char * prefix)
    : ctx_(ctx), tag_(tag), prefix_(prefix) {}

// Joins without a separator, so the prefix brings its own dot: "stt." and "variant" give
// "stt.variant".
std::string KvReader::full(const char * key) const {
    return std::string(prefix_) + key;
}

// Like the other fault helpers, logs, clears ok_ and returns false; clearing ok_ is what stops the
// rest of the chain.
bool KvReader::missing(const std::string & key) {
    log(MURMEX_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", tag_, key.c_str());
    ok_ = false;
    return false;
}

bool KvReader::refuse_type(const std::string & key, bool required) {
    if (required) {
        return missing(key);
    }
    log(MURMEX_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", tag_, key.c_str());
    ok_ = false;
    return false;
}

// Chosen for integers; the overload below takes doubles, so callers cast the value to pick one.
bool KvReader::out_of_range(const std::string & key, long long value, KvBound bound) {
    log(MURMEX_LOG_ERROR, "%s: KV \"%s\" = %lld is outside [%lld, %lld]", tag_, key.c_str(), value,
        static_cast<long long>(bound.min), static_cast<long long>(bound.max));
    ok_ = false;
    return false;
}

bool KvReader::out_of_range(const std::string & key, double value, KvFloatBound bound) {
    log(MURMEX_LOG_ERROR, "%s: KV \"%s\" = %g is outside [%g, %g]", tag_, key.c_str(), value, bound.min,
        bound.max);
    ok_ = false;
    return false;
}

// Both ends are allowed: with below(100), 99 is stored and 100 refused. The bound itself must lie
// within int32_t for the cast to keep the value, and a refusal leaves `out` unchanged.
bool KvReader::take_int(const std::string & key, int64_t value, KvBound bound, int32_t & out) {
    if (value < bound.min || value > bound.max) {
        return out_of_range(key, static_cast<long long>(value), bound);
    }
    out = static_cast<int32_t>(value);
    return true;
}

KvReader & KvReader::u32(const char * key, int32_t & out, KvBound bound) {
    if (!ok_) {
        return *this;
    }
    const std::string k = full(key);
    int64_t value = 0;
    if (try_u32_wide(ctx_, k.c_str(), value) != read_ok) {
        missing(k);
        return *this;
    }
    // The result can be dropped because a refusal has already cleared ok_.
    take_int(k, value, bound, out);
    return *this;
}

KvReader & KvReader::u32_or(const char * key, int32_t fallback, int32_t & out, KvBound bound) {
    if (!ok_) {
        return *this;
    }
    const std::string k = full(key);
    int64_t value = 0;
    switch (try_u32_wide(ctx_, k.c_str(), value)) {
    case absent:
        out = fallback;
        break;
    case read_ok:
        take_int(k, value, bound, out);
        break;
    default:
        refuse_type(k, false);
    }
    return *this;
}

// Strictly signed on disk: an unsigned key counts as a wrong type even when its value would fit.
KvReader & KvReader::i32_or(const char * key, int32_t fallback, int32_t & out, KvBound bound) {
    if (!ok_) {
        return *this;
    }
    const std::string k = full(key);
    int32_t value = 0;
    switch (try_i32(ctx_, k.c_str(), value)) {
    case absent:
        out = fallback;
        break;
    case read_ok:
        take_int(k, value, bound, out);
        break;
    default:
        refuse_type(k, false);
    }
    return *this;
}

KvReader & KvReader::f32(const char * key, float & out, KvFloatBound bound) {
    if (!ok_) {
        return *this;
    }
    const std::string k = full(key);
    float value = 0.0f;
    if (kv_try_f32(ctx_, k.c_str(), value) != read_ok) {
        missing(k);
        return *this;
    }
    // Written as a negated "inside" test so that NaN is refused: its comparisons are all false,
    // and a plain "below min or above max" would let it through.
    if (!(value >= bound.min && value <= bound.max)) {
        out_of_range(k, static_cast<double>(value), bound);
        return *this;
    }
    out = value;
    return *this;
}

KvReader & KvReader::f32_or(const char * key, float fallback, float & out, KvFloatBound bound) {
    if (!ok_) {
        return *this;
    }
    const std::string k = full(key);
    float value = 0.0f;
    switch (kv_try_f32(ctx_, k.c_str(), value)) {
    case absent:
        out = fallback;
        break;
    case read_ok:
        // Negated for NaN as in f32; the fallback above skips this test.
        if (!(value >= bound.min && value <= bound.max)) {
            out_of_range(k, static_cast<double>(value), bound);
        } else {
            out = value;
        }
        break;
    default:
        refuse_type(k, false);
    }
    return *this;
}

KvReader & KvReader::str(const char * key, std::string & out) {
    // Checking ok_ first skips the lookup after an earlier fault. kv_require_string writes the log
    // line itself, so only the flag is left to clear.
    if (ok_ && kv_require_string(ctx_, full(key).c_str(), tag_, out) != MURMEX_STATUS_OK) {
        ok_ = false;
    }
    return *this;
}

KvReader & KvReader::str_or(const char * key, const char * fallback, std::string & out) {
    // `fallback` becomes a std::string even when the key is present, so it must not be null.
    if (ok_ && kv_optional_string(ctx_, full(key).c_str(), tag_, fallback, out) != MURMEX_STATUS_OK) {
        ok_ = false;
    }
    return *this;
}

KvReader & KvReader::bool_or(const char * key, bool fallback, bool & out) {
    if (ok_ && kv_optional_bool(ctx_, full(key).c_str(), tag_, fallback, out) != MURMEX_STATUS_OK) {
        ok_ = false;
    }
    return *this;
}

// All or nothing: `out` is replaced only once every element has passed. An empty array succeeds
// and leaves `out` empty.
KvReader & KvReader::int_array(const char * key, std::vector<int32_t> & out, KvBound bound) {
    if (!ok_) {
        return *this;
    }
    const std::string k = full(key);
    const int64_t id = ctx_ != nullptr ? gguf_find_key(ctx_, k.c_str()) : -1;
    if (id < 0 || gguf_get_kv_type(ctx_, id) != GGUF_TYPE_ARRAY) {
        missing(k);
        return *this;
    }
    const gguf_type element = gguf_get_arr_type(ctx_, id);
    if (element != GGUF_TYPE_INT32 && element != GGUF_TYPE_UINT32) {
        missing(k);
        return *this;
    }
    const size_t n = gguf_get_arr_n(ctx_, id);
    const void * data = n > 0 ? gguf_get_arr_data(ctx_, id) : nullptr;
    std::vector<int32_t> values(n);
    for (size_t i = 0; i < n; ++i) {
        // Each element is widened according to its stored type before the check, so a large
        // unsigned one is not read as negative.
        const int64_t v = element == GGUF_TYPE_INT32 ? int64_t{static_cast<const int32_t *>(data)[i]}
                                                     : int64_t{static_cast<const uint32_t *>(data)[i]};
        if (v < bound.min || v > bound.max) {
            // Names the element in the message, for example "key[3]", counting from 0.
            out_of_range(k + "[" + std::to_string(i) + "]", static_cast<long long>(v), bound);
            return *this;
        }
        values[i] = static_cast<int32_t>(v);
    }
    out = std::move(values);
    return *this;
}

} // namespace murmex
