/*
 * Turns raw samples into stacked log mel features. The constructor checks the configuration once
 * and derives the FFT size, the mel triangles with their bin ranges, and a Hamming window. compute
 * then takes each frame through mean removal, pre-emphasis, window, FFT, band sums and logarithm,
 * and afterwards joins neighbouring frames into wider output rows, normalised if asked. It writes
 * no member and keeps its work buffers local, so calls on one object share only data they read.
 */
#include "frontend/fbank_frontend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace murmex {
namespace {

constexpr double mel_low_edge = 31.748578341466644; // 1127·ln(1 + 20/700)
// Floor under a band's energy before the logarithm: a silent band gives about -15.94 instead of
// minus infinity.
constexpr float log_floor = 1.1920929e-7f;          // f32 machine epsilon
constexpr float preemphasis = 0.97f;
// The first sample has no predecessor and is emphasised against itself. The difference is kept as
// an expression because in single precision it is not quite 0.03f.
constexpr float preemphasis_first = 1.0f - 0.97f;

bool config_is_usable(const FbankConfig & c) {
    if (c.num_mels <= 0 || c.sample_rate <= 0 || c.frame_length <= 0 || c.frame_shift <= 0 || c.lfr_m <= 0 ||
        c.lfr_n <= 0) {
        return false;
    }
    // Multiplied in 64 bits so that large values cannot wrap into a false match; 80 mels stacked 7
    // times need output_dim 560.
    if (static_cast<int64_t>(c.num_mels) * c.lfr_m != c.output_dim) {
        return false;
    }
    const auto dim = static_cast<size_t>(c.output_dim);
    // compute indexes both lists by output dimension without a bounds check, so their lengths must
    // match here. Without CMVN their lengths do not matter.
    return !c.apply_cmvn || (c.cmvn_shift.size() == dim && c.cmvn_scale.size() == dim);
}

// In-place radix-2 FFT in double precision; one sine and cosine per span, the twiddle advanced by
// multiplication.
void fft_in_place(std::vector<double> & re, std::vector<double> & im) {
    // The size must be a power of two; a size of 1 passes through both loops unchanged.
    const size_t n = re.size();
    // Reorders the values by bit-reversed index, j being the reversal of i. For n = 8, i = 1 gives
    // j = 4 and swaps; i = 4 gives j = 1 and is skipped by i < j, which would otherwise undo the
    // swap.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        // Adds one to j from its top bit downwards, carrying through the bits already set.
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (size_t span = 2; span <= n; span <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(span);
        const double step_re = std::cos(angle);
        const double step_im = std::sin(angle);
        const size_t half = span / 2;
        for (size_t group = 0; group < n; group += span) {
            double wr = 1.0;
            double wi = 0.0;
            for (size_t k = 0; k < half; ++k) {
                const size_t a = group + k;
                const size_t b = a + half;
                const double vr = re[b] * wr - im[b] * wi;
                const double vi = re[b] * wi + im[b] * wr;
                re[b] = re[a] - vr;
                im[b] = im[a] - vi;
                re[a] += vr;
                im[a] += vi;
                // Held in a temporary because the next line still needs the old wr.
                const double next_wr = wr * step_re - wi * step_im;
                wi = wr * step_im + wi * step_re;
                wr = next_wr;
            }
        }
    }
}

} // namespace

FbankFrontend::FbankFrontend(FbankConfig && config_in) : config(std::move(config_in)) {
    // The caller's lists end up empty, while its plain numbers keep their values. From here on
    // only the member config is read.
    config_in.cmvn_shift.clear();
    config_in.cmvn_scale.clear();
    usable = config_is_usable(config);
    if (!usable) {
        return;
    }
    // Starts from 1 and ends at the smallest power of two that holds a frame: 400 becomes 512, and
    // 512 stays 512.
    while (padded_size < config.frame_length) {
        padded_size *= 2;
    }

    const int32_t bins = padded_size / 2 + 1;
    const float nyquist = static_cast<float>(config.sample_rate) / 2.0f;
    const double mel_high = 1127.0 * std::log(1.0 + static_cast<double>(nyquist) / 700.0);
    // num_mels triangles need num_mels + 2 edges, hence num_mels + 1 equal steps in mel. Each
    // triangle starts at the centre of the one before. The slopes below are straight in Hz, not in
    // mel.
    const double delta = (mel_high - mel_low_edge) / (config.num_mels + 1);
    const auto mel_to_hz = [](double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); };
    mel_banks.assign(static_cast<size_t>(config.num_mels) * bins, 0.0f);
    for (int32_t b = 0; b < config.num_mels; ++b) {
        const double left = mel_to_hz(mel_low_edge + b * delta);
        const double centre = mel_to_hz(mel_low_edge + (b + 1) * delta);
        const double right = mel_to_hz(mel_low_edge + (b + 2) * delta);
        for (int32_t k = 0; k < bins; ++k) {
            // Bin k in Hz: at 16000 Hz with 512 points the bins lie 31.25 Hz apart.
            const double f = static_cast<double>(k) * config.sample_rate / padded_size;
            double w = 0.0;
            if (f > left && f <= centre) {
                w = (f - left) / (centre - left);
            } else if (f > centre && f < right) {
                w = (right - f) / (right - centre);
            }
            mel_banks[static_cast<size_t>(b) * bins + k] = static_cast<float>(std::max(0.0, w));
        }
    }

    band_first.assign(config.num_mels, 0);
    band_last.assign(config.num_mels, 0);
    for (int32_t b = 0; b < config.num_mels; ++b) {
        const float * row = mel_banks.data() + static_cast<size_t>(b) * bins;
        for (int32_t k = 0; k < bins; ++k) {
            if (row[k] != 0.0f) {
                // band_last holds k + 1 and so is at least 1 once a bin is found; 0 therefore
                // means none yet. A band without weights keeps the empty range [0, 0) and later
                // yields the log floor.
                if (band_last[b] == 0)
                    band_first[b] = k;
                band_last[b] = k + 1;
            }
        }
    }

    const int32_t n = config.frame_length;
    window_coeffs.assign(n, 1.0f);
    // A one-sample window would divide by n - 1 = 0, so it keeps the coefficient 1. Longer windows
    // fall to 0.08 at both ends.
    if (n > 1) {
        for (int32_t i = 0; i < n; ++i) {
            window_coeffs[i] =
                static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (n - 1)));
        }
    }
}

int32_t FbankFrontend::compute(const float * samples, uint64_t n_samples, std::vector<float> & out) const {
    const FbankConfig & c = config;
    const auto length = static_cast<uint64_t>(c.frame_length);
    // The length test also protects the unsigned subtraction below from wrapping.
    if (!usable || samples == nullptr || n_samples < length) {
        out.clear();
        return 0;
    }
    // 16000 samples with length 400 and shift 160 give 1 + 15600 / 160 = 98 frames; the next line
    // rounds up, so lfr_n = 6 gives 17 output frames.
    const uint64_t frame_count = 1 + (n_samples - length) / static_cast<uint64_t>(c.frame_shift);
    const uint64_t lfr_count =
        (frame_count + static_cast<uint64_t>(c.lfr_n) - 1) / static_cast<uint64_t>(c.lfr_n);
    // Both counts are narrowed to 32 bits later; lfr_count is never above frame_count, so one test
    // covers both.
    if (frame_count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        out.clear();
        return 0;
    }
    const auto T = static_cast<int32_t>(frame_count);
    const int32_t mels = c.num_mels;
    const int32_t bins = padded_size / 2 + 1;
    const float scale = c.upscale_samples ? 32768.0f : 1.0f;

    std::vector<float> features(static_cast<size_t>(T) * mels);
    std::vector<float> frame(c.frame_length);
    std::vector<double> re(padded_size);
    std::vector<double> im(padded_size);
    std::vector<float> power(bins);
    for (int32_t t = 0; t < T; ++t) {
        const float * src = samples + static_cast<uint64_t>(t) * static_cast<uint64_t>(c.frame_shift);
        double sum = 0.0;
        for (int32_t i = 0; i < c.frame_length; ++i) {
            frame[i] = src[i] * scale;
            sum += frame[i];
        }
        const auto mean = static_cast<float>(sum / c.frame_length);
        for (float & v : frame)
            v -= mean;
        // Runs backwards so that frame[i - 1] is still the unfiltered sample; for the same reason
        // frame[0] is scaled only afterwards.
        for (int32_t i = c.frame_length - 1; i > 0; --i) {
            frame[i] = std::fma(-preemphasis, frame[i - 1], frame[i]);
        }
        frame[0] *= preemphasis_first;

        // The FFT leaves its results in both buffers, and the tail beyond frame_length must be
        // zero for every frame.
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
        for (int32_t i = 0; i < c.frame_length; ++i) {
            re[i] = frame[i] * window_coeffs[i];
        }
        fft_in_place(re, im);
        for (int32_t k = 0; k < bins; ++k) {
            power[k] = static_cast<float>(re[k] * re[k] + im[k] * im[k]);
        }
        float * row = features.data() + static_cast<size_t>(t) * mels;
        for (int32_t b = 0; b < mels; ++b) {
            const float * weights = mel_banks.data() + static_cast<size_t>(b) * bins;
            // Zero weights add nothing, so the sum runs over the band's own bins only.
            float e = 0.0f;
            for (int32_t k = band_first[b]; k < band_last[b]; ++k)
                e += weights[k] * power[k];
            row[b] = std::log(std::max(e, log_floor));
        }
    }

    const auto T_lfr = static_cast<int32_t>(lfr_count);
    out.assign(static_cast<size_t>(T_lfr) * c.output_dim, 0.0f);
    const int32_t left_context = (c.lfr_m - 1) / 2;
    for (int32_t j = 0; j < T_lfr; ++j) {
        float * dst = out.data() + static_cast<size_t>(j) * c.output_dim;
        for (int32_t l = 0; l < c.lfr_m; ++l) {
            // The stack is centred on frame j·lfr_n, and clamping repeats the edge frames. With
            // lfr_m = 7, lfr_n = 6 and 98 frames, output 0 stacks 0, 0, 0, 0, 1, 2, 3 and output
            // 16 stacks 93 to 97, then 97 twice more.
            const int64_t p = static_cast<int64_t>(j) * c.lfr_n + l - left_context;
            const int64_t source = std::clamp<int64_t>(p, 0, T - 1);
            std::copy_n(features.data() + source * mels, mels, dst + static_cast<size_t>(l) * mels);
        }
        if (c.apply_cmvn) {
            for (int32_t d = 0; d < c.output_dim; ++d) {
                // The shift comes before the scale, and both cover the whole stacked row, so each
                // stacked position has its own statistics.
                dst[d] = (dst[d] + c.cmvn_shift[d]) * c.cmvn_scale[d];
            }
        }
    }
    return T_lfr;
}

} // namespace murmex
