/*
 * Opens a GGUF file for its metadata, checks that its header and tensor table agree with the
 * file's real size, and copies out the string keys that later loading looks at. The object owns
 * the gguf handle from the moment parsing succeeds, and its destructor releases it whether or not
 * open went on to succeed. open expects a freshly constructed object.
 */
#include "core/gguf_file.h"

#include "core/log.h"

#include <filesystem>

namespace murmex {
namespace {

// Every tensor's bytes must lie inside the file, so nothing later reads or allocates for data that
// is not there.
bool tensor_extents_fit(const gguf_context * gguf, uint64_t file_size) {
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    if (data_offset > file_size) {
        return false;
    }
    // Cannot wrap below zero, because a data offset past the end was refused just above.
    const uint64_t available = file_size - data_offset;
    const int64_t n_tensors = gguf_get_n_tensors(gguf);
    for (int64_t i = 0; i < n_tensors; ++i) {
        const uint64_t offset = gguf_get_tensor_offset(gguf, i);
        const uint64_t size = gguf_get_tensor_size(gguf, i);
        // Compares by subtraction, since offset + size could wrap around 64 bits. With 100 bytes
        // available, offset 90 and size 20, 20 > 10 refuses the tensor.
        if (offset > available || size > available - offset) {
            log(MURMEX_LOG_ERROR, "gguf: tensor \"%s\" lies beyond the end of the file",
                gguf_get_tensor_name(gguf, i));
            return false;
        }
    }
    return true;
}

}  // namespace

GgufFile::~GgufFile() {
    if (gguf != nullptr) {
        gguf_free(gguf);
    }
}

murmex_status GgufFile::open(GgufFile & file, const char * path) {
    if (path == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return MURMEX_STATUS_FILE_NOT_FOUND;
    }
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    gguf_init_params params{};
    // Metadata only: no ggml context is requested, so tensor data stays on disk.
    params.no_alloc = true;
    params.ctx = nullptr;
    gguf_context * gguf = gguf_init_from_file(path, params);
    if (gguf == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Handed over before the checks below, so each early return leaves the handle to the
    // destructor.
    file.gguf = gguf;
    file.path = path;
    file.file_size = size;
    if (!tensor_extents_fit(gguf, size)) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t arch_key = gguf_find_key(gguf, "general.architecture");
    if (arch_key < 0 || gguf_get_kv_type(gguf, arch_key) != GGUF_TYPE_STRING) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    file.architecture = gguf_get_val_str(gguf, arch_key);
    const int64_t variant_key = gguf_find_key(gguf, "stt.variant");
    if (variant_key >= 0) {
        if (gguf_get_kv_type(gguf, variant_key) != GGUF_TYPE_STRING) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        file.variant = gguf_get_val_str(gguf, variant_key);
    }
    const int64_t n_kv = gguf_get_n_kv(gguf);
    for (int64_t i = 0; i < n_kv; ++i) {
        if (gguf_get_kv_type(gguf, i) == GGUF_TYPE_STRING) {
            file.string_kv[gguf_get_key(gguf, i)] = gguf_get_val_str(gguf, i);
        }
    }
    return MURMEX_STATUS_OK;
}

}  // namespace murmex
