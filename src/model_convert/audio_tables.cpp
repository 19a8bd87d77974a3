/*
 * Computes mel filterbanks and Hann windows as flat float vectors. Each filterbank spaces n_mels +
 * 2 points evenly on its mel scale, so that triangle m rises from point m to point m + 1 and falls
 * to point m + 2, and samples it at the n_fft / 2 + 1 bin frequencies. The work is done in double
 * and rounded once when a value is stored. Reordering an expression, even into an algebraically
 * equal one, can change the last bits or the sign of a zero.
 */
#include "model_convert/audio_tables.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sonvera::model_convert {
namespace {

// The operations below follow numpy's order of evaluation step by step, so the doubles agree exactly.
const double f_sp = 200.0 / 3;
// The Slaney scale is linear below this frequency and logarithmic above it. The two parts meet at
// mel 15, which is 1000 / (200 / 3).
const double min_log_hz = 1000.0;

double log_step() {
    // 27 mel steps above the corner multiply the frequency by 6.4.
    return std::log(6.4) / 27.0;
}

double hz_to_mel(double f) {
    // For example, 500 Hz gives 7.5 on the linear part, and 6400 Hz gives 15 + 27 = 42 on the
    // logarithmic one.
    return f >= min_log_hz ? min_log_hz / f_sp + std::log(std::max(f, 1e-10) / min_log_hz) / log_step()
                           : f / f_sp;
}

double mel_to_hz(double m) {
    const double min_log_mel = min_log_hz / f_sp;
    return m >= min_log_mel ? min_log_hz * std::exp(log_step() * (m - min_log_mel)) : f_sp * m;
}

// numpy.linspace with its end point: start + i * step, the last value exactly `stop`.
std::vector<double> linspace(double start, double stop, std::size_t n) {
    // n must be at least 2 because the step divides by n - 1. The mel points meet this with n_mels
    // + 2, the bin frequencies when n_fft is at least 2.
    std::vector<double> out(n);
    const double step = (stop - start) / static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        // Each value is computed from its index instead of by adding up steps, which would
        // accumulate rounding errors.
        out[i] = static_cast<double>(i) * step + start;
    }
    if (n > 1) {
        out[n - 1] = stop;
    }
    return out;
}

} // namespace

std::vector<float> slaney_filterbank(std::size_t n_mels, double sample_rate, std::size_t n_fft) {
    // A real transform of n_fft samples has this many distinct bins: 400 samples at 16000 Hz give
    // 201 bins, 40 Hz apart.
    const std::size_t bins = n_fft / 2 + 1;
    const std::vector<double> fft_freqs = linspace(0.0, sample_rate / 2, bins);
    std::vector<double> mel_f = linspace(hz_to_mel(0.0), hz_to_mel(sample_rate / 2), n_mels + 2);
    for (double & m : mel_f) {
        m = mel_to_hz(m);
    }
    std::vector<float> out(n_mels * bins);
    for (std::size_t m = 0; m < n_mels; ++m) {
        const double fdiff_lower = mel_f[m + 1] - mel_f[m];
        const double fdiff_upper = mel_f[m + 2] - mel_f[m + 1];
        // A triangle of height 2 / width has area 1, so wide high-frequency bands do not outweigh
        // narrow ones. One that spans 200 Hz peaks at 0.01.
        const double norm = 2.0 / (mel_f[m + 2] - mel_f[m]);
        for (std::size_t k = 0; k < bins; ++k) {
            // The negated difference matters: at 0 Hz in the first triangle it gives -0.0, where
            // fft_freqs[k] - mel_f[m] would give +0.0.
            const double lower = -(mel_f[m] - fft_freqs[k]) / fdiff_lower;
            const double upper = (mel_f[m + 2] - fft_freqs[k]) / fdiff_upper;
            // numpy's vector minimum and maximum: on a tie of zeros the second operand wins, so a
            // triangle's edge at 0 Hz stays -0.0 as the Python converter writes it.
            const double smaller = lower < upper ? lower : upper;
            const double weight = 0.0 > smaller ? 0.0 : smaller;
            out[m * bins + k] = static_cast<float>(weight * norm);
        }
    }
    return out;
}

std::vector<float> hann_periodic(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Dividing by n leaves out the closing zero, as suits a window repeated end to end: n = 4
        // gives 0, 0.5, 1, 0.5.
        const double angle = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        out[i] = static_cast<float>(0.5 * (1 - std::cos(angle)));
    }
    return out;
}

std::vector<float> hann_symmetric(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Dividing by n - 1 puts a zero at both ends: n = 5 gives 0, 0.5, 1, 0.5, 0. n must be at
        // least 2.
        const double angle = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
        out[i] = static_cast<float>(0.5 - 0.5 * std::cos(angle));
    }
    return out;
}

std::vector<float> htk_filterbank(std::size_t n_mels, double sample_rate, std::size_t n_fft) {
    const std::size_t bins = n_fft / 2 + 1;
    // The upper limit is a whole number of hertz, so a rate of 11025 gives 5512 and not 5512.5.
    const double nyquist = std::floor(sample_rate / 2);
    const std::vector<double> freqs = linspace(0.0, nyquist, bins);
    std::vector<double> f_pts = linspace(0.0, 2595.0 * std::log10(1.0 + nyquist / 700.0), n_mels + 2);
    for (double & f : f_pts) {
        f = 700.0 * (std::pow(10.0, f / 2595.0) - 1.0);
    }
    std::vector<float> out(n_mels * bins);
    for (std::size_t m = 0; m < n_mels; ++m) {
        for (std::size_t k = 0; k < bins; ++k) {
            // The slopes are linear in hertz because the points were converted back from mel
            // above. There is no area factor, so the peak height is 1 whatever the width.
            const double down = (-1.0 * (f_pts[m] - freqs[k])) / (f_pts[m + 1] - f_pts[m]);
            const double up = (f_pts[m + 2] - freqs[k]) / (f_pts[m + 2] - f_pts[m + 1]);
            const double smaller = down < up ? down : up;
            out[m * bins + k] = static_cast<float>(0.0 > smaller ? 0.0 : smaller);
        }
    }
    return out;
}

std::vector<float> kaldi_mel_weights(std::size_t n_mels, double sample_rate, std::size_t n_fft,
                                     double lower_hz, double upper_hz) {
    const auto kaldi_mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
    const std::size_t bins = n_fft / 2 + 1;
    const std::vector<double> freqs = linspace(0.0, sample_rate / 2.0, bins);
    // The edges stay in mel and each bin is converted to mel instead, so these triangles are
    // straight on the mel axis and not in hertz.
    const std::vector<double> edges = linspace(kaldi_mel(lower_hz), kaldi_mel(upper_hz), n_mels + 2);
    std::vector<float> out(bins * n_mels, 0.0f);
    // Starting at bin 1 leaves the row of the DC bin at the zeros it was filled with.
    for (std::size_t k = 1; k < bins; ++k) {
        const double mel = kaldi_mel(freqs[k]);
        for (std::size_t m = 0; m < n_mels; ++m) {
            const double lower = (mel - edges[m]) / (edges[m + 1] - edges[m]);
            const double upper = (edges[m + 2] - mel) / (edges[m + 2] - edges[m + 1]);
            // numpy's minimum and maximum keep the second operand on a tie, as above.
            const double smaller = lower < upper ? lower : upper;
            // The rows here are bins and the columns mels, the transpose of the layout the other
            // two filterbanks use.
            out[k * n_mels + m] = static_cast<float>(0.0 > smaller ? 0.0 : smaller);
        }
    }
    return out;
}

} // namespace sonvera::model_convert
