/*
 * Looks a weight up by name and hands it out only if its storage type and all four of its sizes
 * are as expected. The checks run from existence to type to shape, and the first failure logs one
 * message and returns null. The returned pointer is the tensor held by the weight context, not a
 * copy.
 */
#include "core/bind_tensor.h"

#include "core/log.h"

#include <string>

namespace murmex {
namespace {

// Joins the type names with commas for the error message and stops before the text would reach 192
// characters, so a name is never cut in the middle.
std::string type_list(const ggml_type * allowed, size_t n_allowed) {
    std::string list;
    for (size_t i = 0; i < n_allowed; ++i) {
        const std::string piece = std::string(i == 0 ? "" : ",") + ggml_type_name(allowed[i]);
        if (list.size() + piece.size() >= 192) {
            break;
        }
        list += piece;
    }
    return list;
}

}  // namespace

ggml_tensor * bind_tensor(ggml_context * weights, const char * name, const ggml_type * allowed, size_t n_allowed,
                          const int64_t * expected_ne, size_t n_dims, const char * tag) {
    ggml_tensor * t = ggml_get_tensor(weights, name);
    if (t == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: missing tensor \"%s\"", tag, name);
        return nullptr;
    }
    bool type_ok = false;
    // With an empty allowed list nothing matches and the tensor is refused.
    for (size_t i = 0; i < n_allowed; ++i) {
        type_ok = type_ok || t->type == allowed[i];
    }
    if (!type_ok) {
        log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", tag, name,
            type_list(allowed, n_allowed).c_str(), ggml_type_name(t->type));
        return nullptr;
    }
    // Checked before expected_ne is read, since n_dims bounds the index into both size arrays.
    if (n_dims < 1 || n_dims > 4) {
        log(MURMEX_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", tag, n_dims, name);
        return nullptr;
    }
    for (size_t i = 0; i < n_dims; ++i) {
        if (t->ne[i] != expected_ne[i]) {
            log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", tag, name, i,
                static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    // Without this, an expected shape of {512} would also accept a 512 x 80 matrix, because only
    // ne[0] was compared above; here ne[1] = 80 is refused.
    for (size_t j = n_dims; j < 4; ++j) {
        if (t->ne[j] != 1) {
            log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", tag, name, j,
                static_cast<long long>(t->ne[j]));
            return nullptr;
        }
    }
    return t;
}

}  // namespace murmex
