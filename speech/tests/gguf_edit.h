#pragma once

// A GGUF file read with its data, and copies of a GGUF file with keys or tensors changed: the fixtures
// of the loading rules, made from a converted model file.

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace murmex_test {

class GgufData {
public:
    explicit GgufData(const std::string & path) {
        gguf_init_params params{false, &data};
        gguf = gguf_init_from_file(path.c_str(), params);
    }
    ~GgufData() {
        if (gguf != nullptr) {
            gguf_free(gguf);
        }
        if (data != nullptr) {
            ggml_free(data);
        }
    }
    GgufData(const GgufData &) = delete;
    GgufData & operator=(const GgufData &) = delete;

    bool ok() const { return gguf != nullptr; }
    ggml_tensor * tensor(const char * name) const {
        return data != nullptr ? ggml_get_tensor(data, name) : nullptr;
    }
    std::vector<float> floats(const char * name) const {
        const ggml_tensor * t = tensor(name);
        if (t == nullptr || t->type != GGML_TYPE_F32) {
            return {};
        }
        const auto * p = static_cast<const float *>(t->data);
        return std::vector<float>(p, p + ggml_nelements(t));
    }
    std::vector<int32_t> ints(const char * name) const {
        const ggml_tensor * t = tensor(name);
        if (t == nullptr || t->type != GGML_TYPE_I32) {
            return {};
        }
        const auto * p = static_cast<const int32_t *>(t->data);
        return std::vector<int32_t>(p, p + ggml_nelements(t));
    }
    std::string str(const char * key) const {
        const int64_t id = gguf_find_key(gguf, key);
        return id < 0 ? std::string() : std::string(gguf_get_val_str(gguf, id));
    }
    int32_t i32(const char * key) const {
        const int64_t id = gguf_find_key(gguf, key);
        return id < 0 ? -1 : gguf_get_val_i32(gguf, id);
    }

    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
};

// `keys` applied to the metadata, `tensors` to the loaded tensors, the `omit` tensors left out.
struct GgufEdit {
    std::function<void(gguf_context *)> keys;
    std::function<void(ggml_context *)> tensors;
    std::vector<std::string> omit;
};

inline bool write_edited(const std::string & source_path, const std::string & path, const GgufEdit & edit) {
    GgufData source(source_path);
    if (!source.ok()) {
        return false;
    }
    gguf_context * out = gguf_init_empty();
    gguf_set_kv(out, source.gguf);
    if (edit.keys) {
        edit.keys(out);
    }
    if (edit.tensors) {
        edit.tensors(source.data);
    }
    for (int64_t i = 0; i < gguf_get_n_tensors(source.gguf); ++i) {
        const std::string name = gguf_get_tensor_name(source.gguf, i);
        bool omitted = false;
        for (const std::string & o : edit.omit) {
            omitted = omitted || o == name;
        }
        if (!omitted) {
            gguf_add_tensor(out, ggml_get_tensor(source.data, name.c_str()));
        }
    }
    const bool ok = gguf_write_to_file(out, path.c_str(), false);
    gguf_free(out);
    return ok;
}

// The metadata of `source_path` with `keys` applied, handed to `read`.
template <class Read>
auto read_edited_keys(const std::string & source_path, const std::function<void(gguf_context *)> & keys,
                      Read read) {
    GgufData source(source_path);
    gguf_context * copy = gguf_init_empty();
    if (source.ok()) {
        gguf_set_kv(copy, source.gguf);
    }
    keys(copy);
    auto result = read(copy);
    gguf_free(copy);
    return result;
}

} // namespace murmex_test
