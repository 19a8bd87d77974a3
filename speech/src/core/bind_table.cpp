/*
 * Resolves symbolic weight tables into tensor pointers. For each row, bind_table builds the
 * tensor's name, turns the shape's dimension names into sizes through Dims, picks the storage
 * types allowed for the row's kind and lets bind_tensor check the tensor. The slot is written only
 * after those checks pass, so when a later row fails, the slots of earlier rows are already
 * filled.
 */
#include "core/bind_table.h"

#include "core/bind_tensor.h"
#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace murmex {
namespace {

constexpr ggml_type matrix_types[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                      GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                      GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
constexpr ggml_type conv_types[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr ggml_type vector_types[] = {GGML_TYPE_F32};

} // namespace

std::span<const ggml_type> accepted_types(WeightKind kind) {
    switch (kind) {
    case WeightKind::matrix:
        return matrix_types;
    case WeightKind::conv:
        return conv_types;
    case WeightKind::vector:
        // Vectors share the fallback return, so a value outside the enum gets the strictest list,
        // F32 alone.
        break;
    }
    return vector_types;
}

Dims::Dims(std::initializer_list<std::pair<const char *, int64_t>> sizes) {
    for (const auto & [name, size] : sizes) {
        set(name, size);
    }
}

void Dims::set(const char * name, int64_t size) {
    // A repeated name replaces the earlier size, so a lookup finds one entry per name.
    for (auto & entry : sizes_) {
        if (entry.first == name) {
            entry.second = size;
            return;
        }
    }
    sizes_.emplace_back(name, size);
}

bool Dims::size_of(const char * name, int64_t & out) const {
    if (name == nullptr) {
        return false;
    }
    // Names are tried before numbers, so "2d" works as a name once it has been set.
    for (const auto & entry : sizes_) {
        if (entry.first == name) {
            out = entry.second;
            return true;
        }
    }
    if (name[0] < '0' || name[0] > '9') {
        return false;
    }
    char * end = nullptr;
    out = std::strtoll(name, &end, 10);
    // The whole text must be digits: "80" gives 80, while an unset "2d" stops at the d and returns
    // false, with out already overwritten by 2.
    return *end == '\0';
}

bool bind_table(ggml_context * weights, const Dims & dims, std::initializer_list<WeightRow> table,
                const char * tag, int layer) {
    for (const WeightRow & row : table) {
        char name[GGML_MAX_NAME + 16];
        if (layer >= 0) {
            // The row's name is the format string here: "enc.%d.w" with layer 3 becomes "enc.3.w".
            std::snprintf(name, sizeof name, row.name, layer);
        } else {
            // Without a layer the name is copied literally, so a percent sign in it is not
            // interpreted.
            std::snprintf(name, sizeof name, "%s", row.name);
        }
        int64_t ne[4] = {1, 1, 1, 1};
        size_t n = 0;
        for (const char * dim : row.shape) {
            // The count is tested first, so a fifth dimension is refused before ne[4] could be
            // touched.
            if (n == 4 || !dims.size_of(dim, ne[n])) {
                log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" has a shape with unknown dimension \"%s\"", tag,
                    name, n == 4 ? "(fifth)" : dim);
                return false;
            }
            ++n;
        }
        const std::span<const ggml_type> types = accepted_types(row.kind);
        ggml_tensor * t = bind_tensor(weights, name, types.data(), types.size(), ne, n, tag);
        if (t == nullptr) {
            return false;
        }
        *row.slot = t;
    }
    return true;
}

} // namespace murmex
