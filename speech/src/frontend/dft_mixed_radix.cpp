/*
 * Computes the DFT of a real block whose size need not be a power of two. An even size is split
 * into its even-indexed and odd-indexed samples until an odd size is left, which is summed
 * directly; on the way back each level joins its two halves. With n = 400 the sizes run 400, 200,
 * 100, 50, 25. Every level reads the same cosine and sine tables at its own stride, and both
 * buffers double as scratch space, so the input does not survive a split.
 */
#include "frontend/mel_frontend.h"

#include <cmath>
#include <cstdint>

namespace murmex {

namespace {

// The odd-size transform, accumulated with fused multiply-adds. The same loop is compiled twice: with
// the FMA instruction where the processor has it, else with the library's exact fmaf (same results).
#define MURMEX_DIRECT_DFT_BODY                                                                               \
    for (int64_t i = 0; i < n; ++i) {                                                                        \
        float re = 0.0f;                                                                                     \
        float im = 0.0f;                                                                                     \
        /* the table index (k·i·stride) mod N, advanced by addition */                                     \
        const int64_t step = (i * stride) % table_n;                                                         \
        int64_t index = 0;                                                                                   \
        for (int64_t k = 0; k < n; ++k) {                                                                    \
            re = __builtin_fmaf(input[k], cos_table[index], re);                                             \
            im = __builtin_fmaf(-input[k], sin_table[index], im);                                            \
            index += step;                                                                                   \
            if (index >= table_n)                                                                            \
                index -= table_n;                                                                            \
        }                                                                                                    \
        output[2 * i] = re;                                                                                  \
        output[2 * i + 1] = im;                                                                              \
    }

// May run only where the processor has FMA, which direct_dft checks. Step and index both stay
// below table_n, so one subtraction brings the index back into range: with n = 25, stride = 16,
// table_n = 400 and i = 3 the step is 48, and 384 + 48 = 432 becomes 32.
__attribute__((target("fma"))) void direct_dft_fma(const float * input, int64_t n, int64_t stride,
                                                   const float * cos_table, const float * sin_table,
                                                   int64_t table_n, float * output) {
    MURMEX_DIRECT_DFT_BODY
}

void direct_dft_portable(const float * input, int64_t n, int64_t stride, const float * cos_table,
                         const float * sin_table, int64_t table_n, float * output) {
    MURMEX_DIRECT_DFT_BODY
}

#undef MURMEX_DIRECT_DFT_BODY

void direct_dft(const float * input, int64_t n, int64_t stride, const float * cos_table,
                const float * sin_table, int64_t table_n, float * output) {
    // The processor is asked once. Initialising a local static is thread-safe in C++, so several
    // threads may arrive here first.
    static const bool has_fma = __builtin_cpu_supports("fma");
    (has_fma ? direct_dft_fma : direct_dft_portable)(input, n, stride, cos_table, sin_table, table_n, output);
}

} // namespace

bool is_power_of_two(int32_t n) {
    // n & (n - 1) clears the lowest set bit: 512 & 511 is 0, while 400 & 399 leaves 384.
    return n > 0 && (n & (n - 1)) == 0;
}

// Input scratch layout: the even half goes behind the n inputs, the odd half moves to the front, so a
// level of size n stays within 2n values. Output: the halves' results go behind the n outputs.
void dft_mixed_radix(float * input, int32_t n, const float * cos_table, const float * sin_table,
                     int32_t table_n, float * output) {
    if (n == 1) {
        output[0] = input[0];
        output[1] = 0.0f;
        return;
    }
    // The angle 2πk/n sits at table entry k·stride, which is exact only while n divides table_n;
    // halving down from table_n keeps that true.
    const int64_t stride = table_n / n;
    if (n % 2 != 0) {
        direct_dft(input, n, stride, cos_table, sin_table, table_n, output);
        return;
    }
    const int32_t half = n / 2;
    float * evens = input + n;
    // The evens have to leave first, because packing the odds overwrites their places.
    for (int32_t j = 0; j < half; ++j) {
        evens[j] = input[2 * j];
    }
    // Ascending j reads at 2j + 1, ahead of every slot already written.
    for (int32_t j = 0; j < half; ++j) {
        input[j] = input[2 * j + 1];
    }
    float * even_out = output + 2 * static_cast<int64_t>(n);
    float * odd_out = even_out + 2 * static_cast<int64_t>(half);
    // The even half must be finished first: its own scratch runs past even_out into odd_out and
    // would destroy the odd results.
    dft_mixed_radix(evens, half, cos_table, sin_table, table_n, even_out);
    dft_mixed_radix(input, half, cos_table, sin_table, table_n, odd_out);
    for (int32_t k = 0; k < half; ++k) {
        const float wr = cos_table[k * stride];
        // The table holds sines of positive angles; the minus sign gives the forward transform.
        const float wi = -sin_table[k * stride];
        const float er = even_out[2 * k];
        const float ei = even_out[2 * k + 1];
        const float orr = odd_out[2 * k];
        const float oi = odd_out[2 * k + 1];
        const float tr = wr * orr - wi * oi;
        const float ti = wr * oi + wi * orr;
        output[2 * k] = er + tr;
        output[2 * k + 1] = ei + ti;
        // The twiddle at k + half is the negative of the one at k, so one product serves both
        // outputs.
        output[2 * (k + half)] = er - tr;
        output[2 * (k + half) + 1] = ei - ti;
    }
}

} // namespace murmex
