/*
 * Loads a GGUF file into a metadata context and a tensor context, and writes changed copies of it.
 * Each writer starts from an empty gguf context, copies the source's metadata into it, adds
 * tensors one by one and writes the file. An added tensor keeps only a pointer to its data, so the
 * loaded source and any new buffers must live until the write is done. A failed load shows as ok()
 * being false, and the writers then return false without touching the target path.
 */
#pragma once

// A GGUF file read with its data, and copies of a GGUF file with keys or tensors changed: the fixtures
// of the loading rules, made from a converted model file.

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace murmex_test {

class GgufData {
public:
    explicit GgufData(const std::string & path) {
        // With no_alloc false, gguf allocates a ggml context, reads the tensor data into it and
        // hands it over through &data. This object then owns both contexts.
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
    // A copy would hold the same two pointers, and both destructors would free them.
    GgufData(const GgufData &) = delete;
    GgufData & operator=(const GgufData &) = delete;

    bool ok() const { return gguf != nullptr; }
    ggml_tensor * tensor(const char * name) const {
        return data != nullptr ? ggml_get_tensor(data, name) : nullptr;
    }
    // Gives an empty vector for a missing tensor or another type, since nothing is converted. The
    // values come flattened, with ne[0] running fastest.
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
    // A missing key gives -1, so a stored -1 looks the same. A key of another type aborts inside
    // gguf.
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
    // Must run before the loop, because gguf_add_tensor copies the type and shape at that moment.
    // The edit must keep tensor names, as the loop looks them up by the names in the source's
    // metadata.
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

// A copy of `source` with the `names` matrices rounded to Q8_0, as the converter writes them.
inline bool write_q8_0_copy(const std::string & source, const std::string & path,
                            const std::set<std::string> & names) {
    GgufData in(source);
    if (!in.ok()) {
        return false;
    }
    // With no_alloc true the context holds tensor headers only, at most one for each entry of
    // `names`.
    ggml_init_params params{names.size() * ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(params);
    std::vector<std::vector<uint8_t>> payloads;
    payloads.reserve(names.size());
    gguf_context * out = gguf_init_empty();
    gguf_set_kv(out, in.gguf);
    for (int64_t i = 0; i < gguf_get_n_tensors(in.gguf); ++i) {
        ggml_tensor * t = in.tensor(gguf_get_tensor_name(in.gguf, i));
        // Rows of whole Q8_0 blocks only, as the converter leaves the others.
        const bool whole_blocks = ggml_n_dims(t) == 2 && t->ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0;
        // A named tensor that fails the type or block test is still carried over, unchanged. With
        // blocks of 32, a row of 100 leaves 4 values over and stays F32.
        if (names.count(ggml_get_name(t)) == 0 || t->type != GGML_TYPE_F32 || !whole_blocks) {
            gguf_add_tensor(out, t);
            continue;
        }
        ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, t->ne[0], t->ne[1]);
        ggml_set_name(q, ggml_get_name(t));
        payloads.emplace_back(ggml_nbytes(q));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, static_cast<const float *>(t->data), payloads.back().data(), 0,
                            t->ne[1], t->ne[0], nullptr);
        // The context allocated no data, so the header is pointed at its payload by hand.
        // `payloads` must outlive the write below.
        q->data = payloads.back().data();
        gguf_add_tensor(out, q);
    }
    const bool ok = gguf_write_to_file(out, path.c_str(), false);
    gguf_free(out);
    ggml_free(ctx);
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
    // Runs even when the source did not load, and then edits an empty set of keys.
    keys(copy);
    // The copy is freed before the return, so the result must not point into it.
    auto result = read(copy);
    gguf_free(copy);
    return result;
}

} // namespace murmex_test
