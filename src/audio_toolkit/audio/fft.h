#pragma once

#include <complex>
#include <span>
#include <vector>

namespace sonvera::audio_toolkit {

// A forward complex FFT of one power-of-two size, unnormalised; twiddles are computed once.
class ForwardFft {
public:
    explicit ForwardFft(std::size_t size);
    std::size_t size() const { return size_; }
    // Transforms `data` (exactly size() values) in place.
    void transform(std::span<std::complex<float>> data) const;

private:
    std::size_t size_;
    std::vector<std::complex<float>> twiddles_;
    std::vector<std::size_t> bit_reversed_;
};

} // namespace sonvera::audio_toolkit
