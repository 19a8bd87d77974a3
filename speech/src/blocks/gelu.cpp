#include "blocks/gelu.h"

#include "blocks/branch_free.h"
#include "blocks/elementwise_task.h"

#include <bit>

// Both sides of every choice below are computed and one is selected, so each loop is a straight line the
// compiler turns into vector code. The coefficients are minimax fits (tools/fit/erf_coefficients.py).

namespace murmex::graph {
namespace {

using namespace branch_free;

constexpr float inv_sqrt2 = 0.70710678118654752f;

// erf(z) = z + z·P(z²) for |z| <= 1 (the leading 2/√π less one, so the last rounding is of the sum),
// relative error 1.3e-9 before rounding.
inline float erf_near_zero(float z) {
    const float u = z * z;
    float p = 7.853861246e-05f;
    p = p * u + -8.010193664e-04f;
    p = p * u + 5.188327700e-03f;
    p = p * u + -2.685381195e-02f;
    p = p * u + 1.128358515e-01f;
    p = p * u + -3.761262582e-01f;
    p = p * u + 1.283791657e-01f;
    return z + z * p;
}

// erfc(a) for a >= 0.5 as t·exp(-a² + Q(t)), t = 1/(1 + a/2), relative error 1.5e-9 before rounding.
// a = root·w and a² = square·w² with square = root², so that GELU, whose a = |x|/√2 would be rounded
// first, takes the exponent from x exactly (the error of a² grows with a² in the result). a is held to
// [0.5, 10.5]: past 10.5 erfc is below the smallest float and the form gives 0.
inline float erfc_tail(float w, float root, float square) {
    w = select(w > 0.5f / root, w, 0.5f / root);
    w = select(w < 10.5f / root, w, 10.5f / root);
    const float a = w * root;
    const float t = 1.0f / (1.0f + 0.5f * a);
    const float s = t - 0.48f;
    float q = 2.529942669e-01f;
    q = q * s + -9.732125336e-02f;
    q = q * s + -2.788783115e-01f;
    q = q * s + 1.535305049e-01f;
    q = q * s + 2.659183776e-01f;
    q = q * s + -1.854277163e-01f;
    q = q * s + -3.614089868e-01f;
    q = q * s + 2.114815116e-01f;
    q = q * s + 1.337266552e+00f;
    q = q * s + -6.986210882e-01f;
    // w² = w_hi² + w_lo·(w + w_hi) with w_hi² exact (12 significant bits), so the large exponent loses
    // nothing to the rounding of the square.
    const float w_hi = std::bit_cast<float>(std::bit_cast<uint32_t>(w) & 0xfffff000u);
    const float w_lo = w - w_hi;
    return t * exp_split(-square * (w_hi * w_hi), q - square * (w_lo * (w + w_hi)));
}

inline float erf_one(float z) {
    const float a = std::abs(z);
    const float near = erf_near_zero(z);
    const float far = std::bit_cast<float>(std::bit_cast<uint32_t>(1.0f - erfc_tail(a, 1.0f, 1.0f)) |
                                           (std::bit_cast<uint32_t>(z) & 0x80000000u));
    return select(z == z, select(a < 1.0f, near, far), z);
}

// 0.5·x·(1 + erf(z)). Below z = -0.5 the sum is erfc(-z), taken directly so that the negative side keeps
// its relative precision instead of cancelling against 1.
inline float gelu_one(float x) {
    const float z = x * inv_sqrt2;
    const float near = 1.0f + erf_near_zero(z);
    const float c = erfc_tail(std::abs(x), inv_sqrt2, 0.5f);
    const float far = select(z > 0.0f, 2.0f - c, c);
    const bool is_near = (z > -0.5f) & (z < 1.0f);
    return 0.5f * x * select(is_near, near, far);
}

} // namespace

MURMEX_VECTOR_CLONES void erf_f32(const float * in, float * out, int64_t n) {
    apply_blockwise<erf_one>(in, out, n);
}

MURMEX_VECTOR_CLONES void gelu_erf_f32(const float * in, float * out, int64_t n) {
    apply_blockwise<gelu_one>(in, out, n);
}

ggml_tensor * gelu_erf(ggml_context * ctx, ggml_tensor * x) {
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float)) {
        return ggml_gelu_erf(ctx, x);
    }
    return map_elementwise<gelu_erf_f32>(ctx, x);
}

} // namespace murmex::graph
