#pragma once

// Typed readers for GGUF metadata keys. The try-readers answer 0 absent, 1 read, 2 wrong type and
// write their output only on 1; the required and optional readers return a status and log the fault.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>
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
murmex_status kv_require_string(const gguf_context * ctx, const char * key, const char * tag, std::string & out);

murmex_status kv_optional_bool(const gguf_context * ctx, const char * key, const char * tag, bool default_value,
                               bool & out);
murmex_status kv_optional_string(const gguf_context * ctx, const char * key, const char * tag,
                                 const std::string & default_value, std::string & out);
murmex_status kv_optional_i32(const gguf_context * ctx, const char * key, const char * tag, int32_t default_value,
                              int32_t & out);

// The stt.capability.{translate,lang_detect,streaming} flags into the capability image.
murmex_status read_capability_flags(const gguf_context * ctx, murmex_capabilities & caps);
// general.languages and the stt.translation lists into the model.
murmex_status read_language_lists(const gguf_context * ctx, murmex_model & model);

}  // namespace murmex
