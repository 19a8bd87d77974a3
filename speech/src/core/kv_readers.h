#pragma once

// Typed readers for GGUF metadata keys. The try-readers answer 0 absent, 1 read, 2 wrong type and
// write their output only on 1; the required and optional readers return a status and log the fault.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

struct murmex_model;

namespace murmex {

int kv_try_string(const gguf_context * ctx, const char * key, std::string & out);
int kv_try_u32(const gguf_context * ctx, const char * key, uint32_t & out);
int kv_try_f32(const gguf_context * ctx, const char * key, float & out);
// INT32, or UINT32 taken bit for bit as signed.
int kv_try_int(const gguf_context * ctx, const char * key, int32_t & out);
int kv_try_string_array(const gguf_context * ctx, const char * key, std::vector<std::string> & out);
int kv_try_i32_array(const gguf_context * ctx, const char * key, std::vector<int32_t> & out);

murmex_status kv_require_u32(const gguf_context * ctx, const char * key, const char * tag, uint32_t & out);
murmex_status kv_require_f32(const gguf_context * ctx, const char * key, const char * tag, float & out);
murmex_status kv_require_string(const gguf_context * ctx, const char * key, const char * tag,
                                std::string & out);

murmex_status kv_optional_bool(const gguf_context * ctx, const char * key, const char * tag,
                               bool default_value, bool & out);
murmex_status kv_optional_string(const gguf_context * ctx, const char * key, const char * tag,
                                 const std::string & default_value, std::string & out);
murmex_status kv_optional_i32(const gguf_context * ctx, const char * key, const char * tag,
                              int32_t default_value, int32_t & out);

// The stt.capability.{translate,lang_detect,streaming} flags into the capability image.
murmex_status read_capability_flags(const gguf_context * ctx, murmex_capabilities & caps);
// general.languages and the stt.translation lists into the model.
murmex_status read_language_lists(const gguf_context * ctx, murmex_model & model);

// A layer count no larger than the file's tensor count: every layer holds at least `tensors_per_layer`
// tensors, so a larger count is refused before any layer record is sized by it.
murmex_status check_layer_count(const gguf_context * ctx, const char * tag, const char * what, int64_t n_layers,
                                int64_t tensors_per_layer = 1);

// Reading a family's keys one line each, with the bound the family states for every value. The first
// missing, mistyped or out-of-range key logs one uniform message and stops the reader; later calls do
// nothing, so a family reads its whole key list and checks `status()` once.

// Inclusive range of an integer key.
struct KvBound {
    int64_t min = std::numeric_limits<int32_t>::min();
    int64_t max = std::numeric_limits<int32_t>::max();
};

constexpr KvBound at_least(int64_t min) {
    return {min, std::numeric_limits<int32_t>::max()};
}
constexpr KvBound between(int64_t min, int64_t max) {
    return {min, max};
}
// An id into a table of `size` entries: 0 .. size - 1 (for instance below the vocabulary size).
constexpr KvBound below(int64_t size) {
    return {0, size - 1};
}

// Inclusive range of a float key; NaN is outside every range.
struct KvFloatBound {
    double min = -std::numeric_limits<double>::infinity();
    double max = std::numeric_limits<double>::infinity();
};

// A normalisation epsilon: ggml's norms abort on a negative one, and one above 1 means nothing.
constexpr KvFloatBound norm_epsilon = {0.0, 1.0};

class KvReader {
public:
    KvReader(const gguf_context * ctx, const char * tag, const char * prefix = "");

    // Required keys.
    KvReader & u32(const char * key, int32_t & out, KvBound bound);
    KvReader & f32(const char * key, float & out, KvFloatBound bound = {});
    KvReader & str(const char * key, std::string & out);
    // An int32 or uint32 array, every element within `bound`.
    KvReader & int_array(const char * key, std::vector<int32_t> & out, KvBound bound);

    // Optional keys: `fallback` when absent (it is not checked against the bound).
    KvReader & u32_or(const char * key, int32_t fallback, int32_t & out, KvBound bound);
    KvReader & i32_or(const char * key, int32_t fallback, int32_t & out, KvBound bound);
    KvReader & f32_or(const char * key, float fallback, float & out, KvFloatBound bound = {});
    KvReader & str_or(const char * key, const char * fallback, std::string & out);
    KvReader & bool_or(const char * key, bool fallback, bool & out);

    bool ok() const { return ok_; }
    murmex_status status() const { return ok_ ? MURMEX_STATUS_OK : MURMEX_STATUS_GGUF_LOAD_ERROR; }

private:
    std::string full(const char * key) const;
    bool missing(const std::string & key);
    bool refuse_type(const std::string & key, bool required);
    bool out_of_range(const std::string & key, long long value, KvBound bound);
    bool out_of_range(const std::string & key, double value, KvFloatBound bound);
    bool take_int(const std::string & key, int64_t value, KvBound bound, int32_t & out);

    const gguf_context * ctx_;
    const char * tag_;
    const char * prefix_;
    bool ok_ = true;
};

} // namespace murmex
