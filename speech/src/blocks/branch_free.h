#pragma once

// Straight-line float pieces the compiler turns into vector code: a select on the bits and an exponential
// without branches. The coefficients are minimax fits (tools/fit/erf_coefficients.py).

#include <bit>
#include <cstdint>

namespace murmex::graph::branch_free {

// c ? a : b on the bits: a float select would let the compiler branch (it may not evaluate a trapping
// operation speculatively), which stops the vectoriser.
inline float select(bool c, float a, float b) {
    const uint32_t m = 0u - static_cast<uint32_t>(c);
    return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & m) | (std::bit_cast<uint32_t>(b) & ~m));
}

// 2^k for k in [-126, 127].
inline float pow2(int32_t k) {
    return std::bit_cast<float>(static_cast<uint32_t>(k + 127) << 23);
}

// exp(hi + lo) for hi + lo in [-120, 0], hi exact and lo carrying what hi leaves out. Results below the
// normal range come out as the correctly scaled subnormals (2^k is applied in two halves).
inline float exp_split(float hi, float lo) {
    constexpr float log2e = 1.44269504088896341f;
    constexpr float ln2_hi = 0.693145751953125f; // few enough bits that k·ln2_hi is exact
    constexpr float ln2_lo = 1.42860682030941723e-06f;
    constexpr float round_magic = 12582912.0f; // 1.5·2^23: adding and subtracting it rounds to an integer
    const float kf = ((hi + lo) * log2e + round_magic) - round_magic;
    const float r = (hi - kf * ln2_hi) + (lo - kf * ln2_lo);
    // exp(r) on [-0.37, 0.37], relative error 3e-9 before rounding.
    float p = 1.382958676e-03f;
    p = p * r + 8.380577849e-03f;
    p = p * r + 4.166869058e-02f;
    p = p * r + 1.666634717e-01f;
    p = p * r + 4.999998829e-01f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    const int32_t k = static_cast<int32_t>(kf);
    const int32_t k_half = k >> 1;
    return p * pow2(k_half) * pow2(k - k_half);
}

} // namespace murmex::graph::branch_free

// With the ifunc loaders of ELF systems the x86 kernels come in two builds, one for AVX2 with FMA
// (8 lanes) and the baseline one, picked once at load time for the processor at hand.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__)
#define MURMEX_VECTOR_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#else
#define MURMEX_VECTOR_CLONES
#endif
