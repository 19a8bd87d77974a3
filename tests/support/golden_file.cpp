/*
 * Loads a GGUF file into two contexts, one for its keys and one for its tensors, and copies
 * entries out by name. Lookups check for a failed load themselves, so a bad path yields empty
 * vectors or the fallback instead of a null dereference. relative_error then compares such an
 * array with computed values.
 */
#include "support/golden_file.h"

#include <algorithm>
#include <cmath>

namespace test_support {
namespace {

template <typename T>
std::vector<T> tensor_values(ggml_context * ctx, const std::string & name, ggml_type type) {
    // The type must match exactly because the bytes are reinterpreted as T without conversion.
    const ggml_tensor * t = ctx != nullptr ? ggml_get_tensor(ctx, name.c_str()) : nullptr;
    if (t == nullptr || t->type != type) {
        return {};
    }
    const auto * p = static_cast<const T *>(t->data);
    return {p, p + ggml_nelements(t)};
}

} // namespace

GoldenFile::GoldenFile(const std::string & path) {
    // With no_alloc false, the loader also creates ctx_ and reads the tensor data into it.
    gguf_init_params params{false, &ctx_};
    gguf_ = gguf_init_from_file(path.c_str(), params);
}

GoldenFile::~GoldenFile() {
    gguf_free(gguf_);
    ggml_free(ctx_);
}

std::vector<float> GoldenFile::floats(const std::string & name) const {
    return tensor_values<float>(ctx_, name, GGML_TYPE_F32);
}

std::vector<int32_t> GoldenFile::ints(const std::string & name) const {
    return tensor_values<int32_t>(ctx_, name, GGML_TYPE_I32);
}

int32_t GoldenFile::i32(const std::string & key, int32_t missing) const {
    const int64_t id = gguf_ != nullptr ? gguf_find_key(gguf_, key.c_str()) : -1;
    return id < 0 ? missing : gguf_get_val_i32(gguf_, id);
}

std::string GoldenFile::text(const std::string & key) const {
    const int64_t id = gguf_ != nullptr ? gguf_find_key(gguf_, key.c_str()) : -1;
    return id < 0 ? std::string() : std::string(gguf_get_val_str(gguf_, id));
}

double relative_error(const std::vector<float> & ours, const std::vector<float> & ref) {
    if (ours.size() != ref.size() || ref.empty()) {
        return INFINITY;
    }
    double diff = 0.0;
    double scale = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
        diff = std::max(diff, static_cast<double>(std::fabs(ours[i] - ref[i])));
        scale = std::max(scale, static_cast<double>(std::fabs(ref[i])));
    }
    // The floor avoids dividing zero by zero: two all-zero arrays give 0.
    return diff / std::max(scale, 1e-30);
}

} // namespace test_support
