/*
 * Runs the split exponential over an array without branches in the loop body, which keeps it open
 * to vector code.
 */
#include "blocks/vector_exp.h"

#include "blocks/branch_free.h"

namespace murmex::graph {

MURMEX_VECTOR_CLONES void exp_nonpositive_f32(const float * in, float * out, int64_t n) {
    using namespace branch_free;
    for (int64_t i = 0; i < n; ++i) {
        const float x = in[i];
        const bool inside = (x >= -120.0f) & (x <= 0.0f);
        // The inner select feeds 0 to exp_split for rejected inputs, and the outer one then
        // discards that result.
        out[i] = select(inside, exp_split(select(inside, x, 0.0f), 0.0f), 0.0f);
    }
}

} // namespace murmex::graph
