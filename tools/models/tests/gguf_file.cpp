/*
 * Finds the folder of converted models and reads keys and tensors from one GGUF file for the
 * tests. Lookups of a key go through key_of, which records a test failure and returns -1 for an
 * absent key or a wrong type, and the accessor then returns its fallback value. A caller must see
 * ok() return true before using an accessor, since the GGUF pointer is passed on unchecked. Tensor
 * values also need the file to have been opened with its data.
 */
#include "gguf_file.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace model_tests {

std::filesystem::path converted_models_dir() {
    const char * cache = std::getenv("SONVERA_CACHE");
    std::filesystem::path base;
    // An empty variable counts as unset, so the path falls back to the home folder.
    if (cache != nullptr && *cache != '\0') {
        base = cache;
    } else {
        const char * home = std::getenv("HOME");
        // With HOME unset the result is relative, .cache/sonvera under the working directory.
        base = std::filesystem::path(home != nullptr ? home : "") / ".cache" / "sonvera";
    }
    return base / "models" / "gguf";
}

GgufFile::GgufFile(const std::filesystem::path & path, bool load_data) {
    gguf_init_params params{};
    params.no_alloc = !load_data;
    // ggml creates a second context here that holds the tensors; with no_alloc set they carry
    // shapes and types but no data.
    params.ctx = &ctx_;
    gguf_ = gguf_init_from_file(path.c_str(), params);
}

GgufFile::~GgufFile() {
    if (gguf_ != nullptr) {
        gguf_free(gguf_);
    }
    // gguf_free does not release the tensor context, so this object has to free both.
    if (ctx_ != nullptr) {
        ggml_free(ctx_);
    }
}

// The type is checked before any value is read because ggml's typed getters abort the process on a
// mismatch. ADD_FAILURE is used since the fatal assertions cannot appear in a function that
// returns a value.
int64_t GgufFile::key_of(const char * key, gguf_type type) const {
    const int64_t id = gguf_find_key(gguf_, key);
    if (id < 0) {
        ADD_FAILURE() << "missing key " << key;
        return -1;
    }
    if (gguf_get_kv_type(gguf_, id) != type) {
        ADD_FAILURE() << key << " has type " << gguf_type_name(gguf_get_kv_type(gguf_, id)) << ", expected "
                      << gguf_type_name(type);
        return -1;
    }
    return id;
}

uint32_t GgufFile::u32(const char * key) const {
    const int64_t id = key_of(key, GGUF_TYPE_UINT32);
    return id < 0 ? 0 : gguf_get_val_u32(gguf_, id);
}

float GgufFile::f32(const char * key) const {
    const int64_t id = key_of(key, GGUF_TYPE_FLOAT32);
    return id < 0 ? 0.0f : gguf_get_val_f32(gguf_, id);
}

bool GgufFile::boolean(const char * key) const {
    const int64_t id = key_of(key, GGUF_TYPE_BOOL);
    // A missing key yields false, which would satisfy an EXPECT_FALSE, but the failure key_of has
    // recorded still fails the test.
    return id >= 0 && gguf_get_val_bool(gguf_, id);
}

std::string GgufFile::string(const char * key) const {
    const int64_t id = key_of(key, GGUF_TYPE_STRING);
    return id < 0 ? std::string() : std::string(gguf_get_val_str(gguf_, id));
}

int64_t GgufFile::integer(const char * key) const {
    const int64_t id = gguf_find_key(gguf_, key);
    // The i32 form is tried quietly first; only the u32 attempt below reports, so an absent key
    // gives one failure, not two.
    if (id >= 0 && gguf_get_kv_type(gguf_, id) == GGUF_TYPE_INT32) {
        return gguf_get_val_i32(gguf_, id);
    }
    const int64_t unsigned_id = key_of(key, GGUF_TYPE_UINT32);
    return unsigned_id < 0 ? -1 : gguf_get_val_u32(gguf_, unsigned_id);
}

std::vector<int64_t> GgufFile::int_array(const char * key, gguf_type element) const {
    const int64_t id = key_of(key, GGUF_TYPE_ARRAY);
    if (id < 0) {
        return {};
    }
    // The element type must be known before the raw data pointer is cast below.
    if (gguf_get_arr_type(gguf_, id) != element) {
        ADD_FAILURE() << key << " holds " << gguf_type_name(gguf_get_arr_type(gguf_, id)) << ", expected "
                      << gguf_type_name(element);
        return {};
    }
    std::vector<int64_t> values;
    const void * data = gguf_get_arr_data(gguf_, id);
    for (size_t i = 0; i < gguf_get_arr_n(gguf_, id); ++i) {
        values.push_back(element == GGUF_TYPE_INT32 ? static_cast<const int32_t *>(data)[i]
                                                    : static_cast<const uint32_t *>(data)[i]);
    }
    return values;
}

std::vector<std::string> GgufFile::string_array(const char * key) const {
    const int64_t id = key_of(key, GGUF_TYPE_ARRAY);
    if (id < 0) {
        return {};
    }
    if (gguf_get_arr_type(gguf_, id) != GGUF_TYPE_STRING) {
        ADD_FAILURE() << key << " is not an array of strings";
        return {};
    }
    std::vector<std::string> values;
    for (size_t i = 0; i < gguf_get_arr_n(gguf_, id); ++i) {
        // Strings are fetched one at a time because ggml does not expose them as a flat data
        // block.
        values.emplace_back(gguf_get_arr_str(gguf_, id, i));
    }
    return values;
}

std::vector<float> GgufFile::tensor_values(const char * name) const {
    ggml_tensor * t = ctx_ != nullptr ? ggml_get_tensor(ctx_, name) : nullptr;
    // The data pointer is null when the file was opened without payloads, so that case also
    // returns an empty vector.
    if (t == nullptr || t->data == nullptr) {
        return {};
    }
    std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        const auto * src = static_cast<const float *>(t->data);
        values.assign(src, src + values.size());
    } else {
        // Covers F16 and the quantised types; the whole tensor is decoded as one contiguous run.
        ggml_get_type_traits(t->type)->to_float(t->data, values.data(), ggml_nelements(t));
    }
    return values;
}

} // namespace model_tests
