#pragma once

// Reading and writing caller-owned records that carry their own struct_size: the caller may know an
// older, shorter layout, or a newer, longer one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "murmex.h"

namespace murmex {

// Where each field of an input record ends, in order: a caller's size that ends inside a field covers
// only the fields before it, so no field is ever half caller bytes and half default.
#define MURMEX_FIELD_END(Record, field) (offsetof(Record, field) + sizeof(Record::field))

inline constexpr size_t run_params_field_ends[] = {
    MURMEX_FIELD_END(murmex_run_params, struct_size),
    MURMEX_FIELD_END(murmex_run_params, task),
    MURMEX_FIELD_END(murmex_run_params, timestamps),
    MURMEX_FIELD_END(murmex_run_params, pnc),
    MURMEX_FIELD_END(murmex_run_params, itn),
    MURMEX_FIELD_END(murmex_run_params, diarize),
    MURMEX_FIELD_END(murmex_run_params, reserved0),
    MURMEX_FIELD_END(murmex_run_params, language),
    MURMEX_FIELD_END(murmex_run_params, target_language),
    MURMEX_FIELD_END(murmex_run_params, keep_special_tags),
    MURMEX_FIELD_END(murmex_run_params, reserved1),
    MURMEX_FIELD_END(murmex_run_params, ext),
    MURMEX_FIELD_END(murmex_run_params, spec_k_drafts),
    MURMEX_FIELD_END(murmex_run_params, reserved2),
    MURMEX_FIELD_END(murmex_run_params, vocabulary),
    MURMEX_FIELD_END(murmex_run_params, n_vocabulary),
    MURMEX_FIELD_END(murmex_run_params, reserved3),
    MURMEX_FIELD_END(murmex_run_params, prompt),
    MURMEX_FIELD_END(murmex_run_params, prefix),
};
inline constexpr size_t stream_params_field_ends[] = {
    MURMEX_FIELD_END(murmex_stream_params, struct_size),
    MURMEX_FIELD_END(murmex_stream_params, ext),
    MURMEX_FIELD_END(murmex_stream_params, commit_policy),
    MURMEX_FIELD_END(murmex_stream_params, stable_prefix_agreement_n),
};
inline constexpr size_t model_load_params_field_ends[] = {
    MURMEX_FIELD_END(murmex_model_load_params, struct_size),
    MURMEX_FIELD_END(murmex_model_load_params, backend),
    MURMEX_FIELD_END(murmex_model_load_params, reserved0),
    MURMEX_FIELD_END(murmex_model_load_params, device),
};
inline constexpr size_t backend_init_params_field_ends[] = {
    MURMEX_FIELD_END(murmex_backend_init_params, struct_size),
    MURMEX_FIELD_END(murmex_backend_init_params, module_dir),
    MURMEX_FIELD_END(murmex_backend_init_params, allowed_backends),
    MURMEX_FIELD_END(murmex_backend_init_params, reserved0),
};

#undef MURMEX_FIELD_END

inline std::span<const size_t> field_ends(const murmex_run_params *) {
    return run_params_field_ends;
}
inline std::span<const size_t> field_ends(const murmex_stream_params *) {
    return stream_params_field_ends;
}
inline std::span<const size_t> field_ends(const murmex_model_load_params *) {
    return model_load_params_field_ends;
}
inline std::span<const size_t> field_ends(const murmex_backend_init_params *) {
    return backend_init_params_field_ends;
}

// The bytes of the whole fields within the first `size` bytes.
inline size_t whole_fields(std::span<const size_t> ends, uint64_t size) {
    size_t covered = 0;
    for (const size_t end : ends) {
        if (end <= size) {
            covered = end;
        }
    }
    return covered;
}

// Overlays the whole fields the caller's struct_size covers on `defaults`. False when the record is
// missing or shorter than `min_size`; `defaults` is then left as it was.
template <class Record> bool read_record(const Record * caller, size_t min_size, Record & defaults) {
    if (caller == nullptr || caller->struct_size < min_size) {
        return false;
    }
    std::memcpy(&defaults, caller, whole_fields(field_ends(caller), caller->struct_size));
    return true;
}

// Writes a complete `image` into the caller's record, keeping the caller's struct_size and leaving any
// bytes past the library's size untouched. False when the record is missing or too small.
template <class Record> bool write_record(Record image, Record * caller, size_t min_size) {
    if (caller == nullptr || caller->struct_size < min_size) {
        return false;
    }
    image.struct_size = caller->struct_size;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(caller->struct_size, sizeof(Record)));
    std::memcpy(caller, &image, count);
    return true;
}

} // namespace murmex
