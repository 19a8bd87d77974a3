/*
 * Converts interleaved audio between two sample rates by filtering in the frequency domain. create
 * derives block sizes from the rate ratio and prepares the filter spectrum once; process then
 * queues input per channel and hands each full block to run_block, which adds the tail of the
 * previous block to its result. Pending input and overlap carry over between calls, so one object
 * serves one continuous stream until reset. The scratch buffers are shared by all channels, so
 * calls on one object must not run at the same time.
 */
#include "capture/resampler/fft_resampler.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace recorder {
namespace {

// Beyond this the transforms get slow enough to fall behind real time; such rate pairs are refused.
constexpr std::size_t max_fft_block = 1u << 17;

// Sole owner of a kiss_fftr configuration. Move assignment swaps, so the old configuration is
// freed by the source's destructor; a failed allocation leaves cfg null, which create checks.
struct FftrConfig {
    kiss_fftr_cfg cfg = nullptr;
    FftrConfig() = default;
    FftrConfig(std::size_t n, bool inverse)
        : cfg(kiss_fftr_alloc(static_cast<int>(n), inverse, nullptr, nullptr)) {}
    FftrConfig(FftrConfig && o) noexcept : cfg(o.cfg) { o.cfg = nullptr; }
    FftrConfig & operator=(FftrConfig && o) noexcept {
        std::swap(cfg, o.cfg);
        return *this;
    }
    ~FftrConfig() { kiss_fftr_free(cfg); }
};

// The four-term Blackman-Harris window, squared, which lowers the side lobes further at the price
// of a wider main lobe.
double blackman_harris2(double x) { // x in [0, 1], peak at 0.5
    constexpr double pi = 3.14159265358979323846;
    const double w = 0.35875 - 0.48829 * std::cos(2 * pi * x) + 0.14128 * std::cos(4 * pi * x) -
                     0.01168 * std::cos(6 * pi * x);
    return w * w;
}

} // namespace

struct FftResampler::Transforms {
    FftrConfig forward;
    FftrConfig inverse;
};

// Whole multiples of the reduced ratio make each block map to a whole number of output frames.
// 44100 to 48000 with a chunk of 1024: g = 300, units 147 and 160, 7 blocks, hence 1029 in and
// 1120 out.
FftBlockSizes fft_block_sizes(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk) {
    const std::uint32_t g = std::gcd(in_rate, out_rate);
    const std::size_t in_unit = in_rate / g, out_unit = out_rate / g;
    const std::size_t blocks = std::max<std::size_t>(1, (chunk + in_unit - 1) / in_unit);
    return {blocks * in_unit, blocks * out_unit};
}

// The result is relative to the input's Nyquist frequency. fc stays below 1 and nears it as the
// block grows, leaving room for the filter's slope. When reducing the rate, the factor fft_out /
// fft_in moves the cutoff below the output's Nyquist frequency: 48000 to 16000 gives a third of
// fc.
double fft_filter_cutoff(std::size_t fft_in, std::size_t fft_out) {
    auto fc = [](double n) {
        return 1.0 / (1.0 + 13.745203 / n + 121.73533 / (n * n) + 5964.163 / (n * n * n));
    };
    if (fft_out < fft_in)
        return fc(static_cast<double>(fft_out)) * static_cast<double>(fft_out) / static_cast<double>(fft_in);
    return fc(static_cast<double>(fft_in));
}

std::expected<std::unique_ptr<FftResampler>, std::string>
FftResampler::create(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk, std::size_t channels) {
    if (in_rate == 0 || out_rate == 0)
        return std::unexpected("a sample rate of 0 Hz");
    if (chunk == 0 || channels == 0)
        return std::unexpected("no frames or no channels per call");
    const FftBlockSizes sizes = fft_block_sizes(in_rate, out_rate, chunk);
    // Rates with no common divisor give blocks as long as the rates themselves: 192000 to 44101
    // would need at least 192000 input frames.
    if (sizes.fft_in > max_fft_block || sizes.fft_out > max_fft_block)
        return std::unexpected("the rates have too small a common divisor (FFT blocks of " +
                               std::to_string(sizes.fft_in) + " and " + std::to_string(sizes.fft_out) +
                               " frames)");
    std::unique_ptr<FftResampler> r(new FftResampler());
    r->chunk_ = chunk;
    r->channels_ = channels;
    r->sizes_ = sizes;
    r->fft_ = std::make_unique<Transforms>();
    // Twice the block length leaves room for the filter's tail; without the zero padding, the end
    // of each block would wrap round onto its start.
    r->fft_->forward = FftrConfig(2 * sizes.fft_in, false);
    r->fft_->inverse = FftrConfig(2 * sizes.fft_out, true);
    if (!r->fft_->forward.cfg || !r->fft_->inverse.cfg)
        return std::unexpected("cannot set up the FFT");

    // The filter: a sinc centred where the output's half-block delay lands, windowed, taps summing to 1.
    const std::size_t n_in = sizes.fft_in, n_out = sizes.fft_out;
    const double cutoff = fft_filter_cutoff(n_in, n_out);
    // The delay is n_out / 2 whole output frames, expressed here in input frames. It may fall
    // between two taps: 1029 to 1120 gives 560 × 1029 / 1120 = 514.5.
    const double centre =
        static_cast<double>(n_out / 2) * static_cast<double>(n_in) / static_cast<double>(n_out);
    constexpr double pi = 3.14159265358979323846;
    std::vector<double> taps(n_in);
    for (std::size_t i = 0; i < n_in; ++i) {
        const double x = static_cast<double>(i) - centre;
        const double sinc = x == 0.0 ? 1.0 : std::sin(pi * cutoff * x) / (pi * cutoff * x);
        taps[i] = sinc * blackman_harris2(x / static_cast<double>(n_in) + 0.5);
    }
    const double sum = std::accumulate(taps.begin(), taps.end(), 0.0);
    std::vector<float> padded(2 * n_in, 0.0f);
    // The inverse transform is unnormalised; a length-2·fft_in block needs 1 / (2·fft_in).
    for (std::size_t i = 0; i < n_in; ++i)
        padded[i] = static_cast<float>(taps[i] / sum / static_cast<double>(2 * n_in));
    std::vector<kiss_fft_cpx> spectrum(n_in + 1);
    kiss_fftr(r->fft_->forward.cfg, padded.data(), spectrum.data());
    const std::size_t bins = n_out + 1;
    r->filter_re_.assign(bins, 0.0f);
    r->filter_im_.assign(bins, 0.0f);
    for (std::size_t k = 0; k < std::min(bins, n_in + 1); ++k) {
        r->filter_re_[k] = spectrum[k].r;
        r->filter_im_[k] = spectrum[k].i;
    }
    r->pending_.assign(channels, {});
    // Fewer than n_in frames wait between calls and one call adds chunk, so process does not have
    // to grow these vectors.
    for (auto & p : r->pending_)
        p.reserve(n_in + chunk);
    r->overlap_.assign(channels, std::vector<float>(n_out, 0.0f));
    r->time_in_.assign(2 * n_in, 0.0f);
    r->time_out_.assign(2 * n_out, 0.0f);
    r->spectrum_.assign(2 * (n_in + 1), 0.0f);
    r->spectrum_out_.assign(2 * bins, 0.0f);
    return r;
}

FftResampler::~FftResampler() = default;

// Fewer than fft_in frames are pending before a call, so adding chunk completes at most ceil(chunk
// / fft_in) blocks.
std::size_t FftResampler::max_output_frames() const {
    return sizes_.fft_out * ((chunk_ + sizes_.fft_in - 1) / sizes_.fft_in);
}

void FftResampler::reset() {
    for (auto & p : pending_)
        p.clear();
    for (auto & o : overlap_)
        std::fill(o.begin(), o.end(), 0.0f);
}

// Blocks of one channel must arrive in time order, because each call uses the overlap left by the
// one before. out_stride is the channel count, which interleaves the output.
void FftResampler::run_block(std::size_t channel, const float * block, float * out, std::size_t out_stride) {
    const std::size_t n_in = sizes_.fft_in, n_out = sizes_.fft_out;
    std::copy(block, block + n_in, time_in_.begin());
    std::fill(time_in_.begin() + static_cast<std::ptrdiff_t>(n_in), time_in_.end(), 0.0f);
    auto * in_bins = reinterpret_cast<kiss_fft_cpx *>(spectrum_.data());
    kiss_fftr(fft_->forward.cfg, time_in_.data(), in_bins);
    auto * out_bins = reinterpret_cast<kiss_fft_cpx *>(spectrum_out_.data());
    const std::size_t bins = n_out + 1;
    // Reducing the rate drops the bins above the output's range; raising it fills the new upper
    // bins with zeros, so no bin keeps a value from an earlier call.
    const std::size_t shared_bins = std::min(bins, n_in + 1);
    for (std::size_t k = 0; k < shared_bins; ++k) {
        const float a = in_bins[k].r, b = in_bins[k].i, c = filter_re_[k], d = filter_im_[k];
        out_bins[k].r = a * c - b * d;
        out_bins[k].i = a * d + b * c;
    }
    for (std::size_t k = shared_bins; k < bins; ++k)
        out_bins[k] = {0.0f, 0.0f};
    kiss_fftri(fft_->inverse.cfg, out_bins, time_out_.data());
    std::vector<float> & overlap = overlap_[channel];
    for (std::size_t i = 0; i < n_out; ++i) {
        out[i * out_stride] = time_out_[i] + overlap[i];
        overlap[i] = time_out_[n_out + i];
    }
}

// The checks all come before pending_ is touched, so a refused call leaves the stream state as it
// was.
std::expected<std::size_t, std::string> FftResampler::process(std::span<const float> input,
                                                              std::size_t frames, std::span<float> output) {
    if (frames > chunk_)
        return std::unexpected("more than " + std::to_string(chunk_) + " input frames in one call");
    if (input.size() < frames * channels_)
        return std::unexpected("the input holds fewer samples than its frame count");
    const std::size_t n_in = sizes_.fft_in, n_out = sizes_.fft_out;
    // Every call advances by a full chunk, since short input is padded, and all channels queue
    // equally, so channel 0 speaks for them. With chunk 1024 and fft_in 1029, the first call gives
    // 0 frames; the second has 2048, gives one block and keeps 1019.
    const std::size_t have = pending_[0].size() + chunk_;
    const std::size_t blocks = have / n_in;
    if (output.size() < blocks * n_out * channels_)
        return std::unexpected("the output buffer is too small");
    for (std::size_t ch = 0; ch < channels_; ++ch) {
        std::vector<float> & p = pending_[ch];
        for (std::size_t f = 0; f < frames; ++f)
            p.push_back(input[f * channels_ + ch]);
        p.resize(p.size() + (chunk_ - frames), 0.0f);
        for (std::size_t b = 0; b < blocks; ++b)
            run_block(ch, p.data() + b * n_in, output.data() + b * n_out * channels_ + ch, channels_);
        p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(blocks * n_in));
    }
    return blocks * n_out;
}

} // namespace recorder
