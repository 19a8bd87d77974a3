#pragma once

// A synchronous FFT resampler with a fixed rational ratio and a fixed input of `chunk` frames per call.
// Input accumulates into blocks of `fft_in` frames; each block is zero-padded to twice its length,
// transformed, multiplied by the spectrum of a windowed-sinc anti-aliasing filter, cut or extended to
// `fft_out` + 1 bins, transformed back at twice `fft_out` and overlap-added, giving `fft_out` frames.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace recorder {

struct FftBlockSizes {
    std::size_t fft_in = 0;
    std::size_t fft_out = 0;
};

// g = gcd(in, out); blocks = max(1, ceil(chunk / (in / g))); fft_in = blocks × in / g.
FftBlockSizes fft_block_sizes(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk);
// The relative cutoff of the anti-aliasing filter.
double fft_filter_cutoff(std::size_t fft_in, std::size_t fft_out);

class FftResampler {
public:
    static std::expected<std::unique_ptr<FftResampler>, std::string>
    create(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk, std::size_t channels);
    ~FftResampler();
    FftResampler(const FftResampler &) = delete;
    FftResampler & operator=(const FftResampler &) = delete;

    // Consumes `frames` interleaved frames (at most `chunk`; missing frames count as zeros) and writes
    // the interleaved output; answers the number of output frames.
    std::expected<std::size_t, std::string> process(std::span<const float> input, std::size_t frames,
                                                    std::span<float> output);
    // Clears the pending input and the overlap, as at creation.
    void reset();

    std::size_t chunk() const { return chunk_; }
    std::size_t channels() const { return channels_; }
    const FftBlockSizes & blocks() const { return sizes_; }
    // Output frames of the filter's ramp-up: half the output block.
    std::size_t output_delay() const { return sizes_.fft_out / 2; }
    // The most output frames one call can give.
    std::size_t max_output_frames() const;

private:
    struct Transforms;
    FftResampler() = default;
    void run_block(std::size_t channel, const float * block, float * out, std::size_t out_stride);

    std::size_t chunk_ = 0;
    std::size_t channels_ = 0;
    FftBlockSizes sizes_;
    std::unique_ptr<Transforms> fft_;
    std::vector<float> filter_re_, filter_im_; // the filter's spectrum, scaled for the inverse transform
    std::vector<std::vector<float>> pending_;  // per channel, fewer than fft_in frames between calls
    std::vector<std::vector<float>> overlap_;  // per channel, fft_out frames
    std::vector<float> time_in_, time_out_;    // scratch
    std::vector<float> spectrum_;              // scratch, complex interleaved
    std::vector<float> spectrum_out_;
};

} // namespace recorder
