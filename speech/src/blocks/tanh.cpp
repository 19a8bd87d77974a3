#include "blocks/tanh.h"

#include "blocks/branch_free.h"
#include "blocks/elementwise_task.h"

#include <bit>
#include <cmath>

namespace murmex::graph {
namespace {

using namespace branch_free;

// Both forms are computed and one is selected, so the loop is a straight line the compiler turns into
// vector code.
inline float tanh_one(float x) {
    const float a = std::abs(x);
    // |x| < 0.5: the series to x^19; the next term is below 2e-10 of the value.
    const float u = a * a;
    float p = -443861162.0f / 1856156927625.0f;
    p = p * u + 6404582.0f / 10854718875.0f;
    p = p * u + -929569.0f / 638512875.0f;
    p = p * u + 21844.0f / 6081075.0f;
    p = p * u + -1382.0f / 155925.0f;
    p = p * u + 62.0f / 2835.0f;
    p = p * u + -17.0f / 315.0f;
    p = p * u + 2.0f / 15.0f;
    p = p * u + -1.0f / 3.0f;
    const float near = a + a * (u * p);
    // Otherwise (1 - e)/(1 + e) with e = exp(-2|x|) <= exp(-1), so the difference does not cancel. Past
    // |x| = 60 e is below 2^-170 and the quotient is 1.
    const float e = exp_split(-2.0f * select(a < 60.0f, a, 60.0f), 0.0f);
    const float far = (1.0f - e) / (1.0f + e);
    const float magnitude = select(a < 0.5f, near, far);
    const float signed_result =
        std::bit_cast<float>(std::bit_cast<uint32_t>(magnitude) | (std::bit_cast<uint32_t>(x) & 0x80000000u));
    return select(x == x, signed_result, x);
}

} // namespace

MURMEX_VECTOR_CLONES void tanh_f32(const float * in, float * out, int64_t n) {
    apply_blockwise<tanh_one>(in, out, n);
}

ggml_tensor * tanh(ggml_context * ctx, ggml_tensor * x) {
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float)) {
        return ggml_tanh(ctx, x);
    }
    return map_elementwise<tanh_f32>(ctx, x);
}

} // namespace murmex::graph
