#pragma once

// Table-driven weight binding: a family lists its tensors as rows of name, kind and shape, the shape
// written with the names of the family's dimensions ("d", "ff", "2d", or a number), and binds the whole
// table at once through `bind_tensor`.

#include <ggml.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace murmex {

// The storage types a weight may have: matrices any type the matrix product takes, convolution
// kernels F32 or F16, vectors (biases, norms, tables read on the host) F32.
enum class WeightKind { matrix, conv, vector };

std::span<const ggml_type> accepted_types(WeightKind kind);

// The named sizes a family's shapes refer to.
class Dims {
public:
    Dims(std::initializer_list<std::pair<const char *, int64_t>> sizes);
    void set(const char * name, int64_t size);
    // The size of a name, or the value of a decimal number; false for an unknown name.
    bool size_of(const char * name, int64_t & out) const;

private:
    std::vector<std::pair<std::string, int64_t>> sizes_;
};

struct WeightRow {
    const char * name; // may hold one %d, replaced by the table's layer number
    WeightKind kind;
    std::initializer_list<const char *> shape; // ne[0] first, 1 to 4 names
    ggml_tensor ** slot;
};

// Binds every row in order and stops at the first fault (logged by `bind_tensor`, or here for a shape
// naming an unknown dimension). `layer` fills the %d of the names; -1 when they have none.
bool bind_table(ggml_context * weights, const Dims & dims, std::initializer_list<WeightRow> table,
                const char * tag, int layer = -1);

} // namespace murmex
