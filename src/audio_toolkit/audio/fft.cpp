/*
 * Runs an iterative radix-2 FFT in place. The constructor prepares the rotation factors and the
 * reordering table, and transform only reads them, so one object can serve repeated calls.
 */
#include "audio_toolkit/audio/fft.h"

#include <cassert>
#include <cmath>
#include <numbers>
#include <utility>

namespace sonvera::audio_toolkit {

ForwardFft::ForwardFft(std::size_t size) : size_(size), twiddles_(size / 2), bit_reversed_(size) {
    assert(size >= 2 && (size & (size - 1)) == 0);
    for (std::size_t k = 0; k < size / 2; ++k) {
        const double angle = -2.0 * std::numbers::pi * double(k) / double(size);
        // Only half a turn is stored, as the butterfly gets the other half by subtracting. For
        // size 8, k = 2 gives -i.
        twiddles_[k] = {float(std::cos(angle)), float(std::sin(angle))};
    }
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < size)
        ++bits;
    for (std::size_t i = 0; i < size; ++i) {
        std::size_t reversed = 0;
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b))
                reversed |= std::size_t{1} << (bits - 1 - b);
        // For size 8, index 3 (011) maps to 6 (110).
        bit_reversed_[i] = reversed;
    }
}

void ForwardFft::transform(std::span<std::complex<float>> data) const {
    assert(data.size() == size_);
    // Swapping only when i is the smaller index keeps a pair from being swapped back.
    for (std::size_t i = 0; i < size_; ++i)
        if (i < bit_reversed_[i])
            std::swap(data[i], data[bit_reversed_[i]]);
    for (std::size_t half = 1; half < size_; half *= 2) {
        // Shorter passes step through the same table: at size 512 the first pass has stride 256,
        // the last 1.
        const std::size_t stride = size_ / (2 * half);
        for (std::size_t start = 0; start < size_; start += 2 * half) {
            for (std::size_t k = 0; k < half; ++k) {
                const std::complex<float> odd = twiddles_[k * stride] * data[start + k + half];
                const std::complex<float> even = data[start + k];
                data[start + k] = even + odd;
                data[start + k + half] = even - odd;
            }
        }
    }
}

} // namespace sonvera::audio_toolkit
