/*
 * Computes feature frames on several workers that share one context and differ only in worker
 * number. The double-precision path stops at the power spectrum and writes a row of n_bins values
 * per frame. The single-precision path goes on through the filterbank and the logarithm and writes
 * a row of num_frames values per mel band. Worker w takes frames w, w + num_threads and so on with
 * its own scratch buffers, so workers write different output elements and need no lock.
 */
#include "accelerate/accelerate.h"
#include "frontend/mel_frontend.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace murmex {

void MelFrontend::compute_frames_vdsp(const MelFrameContext & ctx, int32_t worker) {
    const MelFrontend & fe = *ctx.frontend;
    const int32_t n_fft = fe.config.n_fft;
    const int32_t half = n_fft / 2;
    const int32_t hop = fe.config.hop_length;
    // Counting trailing zero bits gives the logarithm only for a power of two (512 gives 9), so
    // n_fft must be one here.
    const auto log2n = static_cast<std::size_t>(std::countr_zero(static_cast<uint32_t>(n_fft)));
    std::vector<double> re(half);
    std::vector<double> im(half);
    const accelerate::SplitComplexD split{re.data(), im.data()};
    for (int32_t t = worker; t < ctx.num_frames; t += ctx.num_threads) {
        const double * frame = ctx.signal_f64 + static_cast<int64_t>(t) * hop;
        for (int32_t j = 0; j < half; ++j) {
            // Even samples go to re and odd ones to im, the packing vDSP expects for a real
            // transform of n_fft points.
            re[j] = frame[2 * j] * fe.window_coeffs[2 * j];
            im[j] = frame[2 * j + 1] * fe.window_coeffs[2 * j + 1];
        }
        accelerate::vDSP_fft_zripD(ctx.fft_setup, &split, 1, log2n, accelerate::FftDirection::forward);
        // The transform is twice the DFT, so the power carries a factor 4.
        float * row = ctx.output + static_cast<int64_t>(t) * fe.n_bins;
        // The packed result keeps its two purely real bins together, bin 0 in re[0] and bin n_fft
        // / 2 in im[0], so both are unpacked here and the loop below starts at 1.
        row[0] = static_cast<float>(re[0] * re[0] / 4.0);
        row[half] = static_cast<float>(im[0] * im[0] / 4.0);
        for (int32_t k = 1; k < half; ++k) {
            row[k] = static_cast<float>((re[k] * re[k] + im[k] * im[k]) / 4.0);
        }
    }
}

void MelFrontend::compute_frames_dft(const MelFrameContext & ctx, int32_t worker) {
    const MelFrontend & fe = *ctx.frontend;
    const FrontendConfig & c = fe.config;
    const int32_t n_fft = c.n_fft;
    const int32_t hop = c.hop_length;
    std::vector<float> input(2 * static_cast<size_t>(n_fft));
    std::vector<float> spectrum(8 * static_cast<size_t>(n_fft));
    std::vector<float> power(fe.n_bins);
    const double amin =
        c.log_clamp_min > 0.0f ? static_cast<double>(c.log_clamp_min) : static_cast<double>(1e-10f);
    const auto log_energy = [&](double e) -> float {
        double v = 0.0;
        if (ctx.log_kind == 2) {
            v = 10.0 * std::log10(std::max(e, amin));
        } else if (ctx.log_kind == 1) {
            v = std::log10(std::max(e, 1e-10));
        } else if (c.log_clamp_min > 0.0f) {
            v = std::log(std::max(e, static_cast<double>(c.log_clamp_min)));
        } else {
            v = std::log(e + 0x1p-24);
        }
        return static_cast<float>(v);
    };
    // With log_kind 2 and no clamp this is about 10 * log10(1e-10) = -100; the natural logarithm
    // without a clamp gives log(2^-24), about -16.64.
    const float silence = log_energy(0.0);
    for (int32_t t = worker; t < ctx.num_frames; t += ctx.num_threads) {
        const float * frame = ctx.signal_f32 + static_cast<int64_t>(t) * hop;
        // A frame of zeros (the silence a short input is padded with) has no power in any band: its
        // transform would only sum zeros.
        if (std::all_of(frame, frame + n_fft, [](float x) { return x == 0.0f; })) {
            for (int32_t m = 0; m < c.num_mels; ++m) {
                ctx.output[static_cast<int64_t>(m) * ctx.num_frames + t] = silence;
            }
            continue;
        }
        for (int32_t j = 0; j < n_fft; ++j) {
            input[j] = frame[j] * ctx.window_f32[j];
        }
        dft_mixed_radix(input.data(), n_fft, fe.cos_table.data(), fe.sin_table.data(), n_fft,
                        spectrum.data());
        for (int32_t k = 0; k < fe.n_bins; ++k) {
            power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
        }
        for (int32_t m = 0; m < c.num_mels; ++m) {
            const float * weights = fe.filterbank.data() + static_cast<int64_t>(m) * fe.n_bins;
            double e = 0.0;
            // Weights outside [band_start, band_end) are not read, so a change to the filterbank
            // must keep these bounds in step.
            for (int32_t k = fe.band_start[m]; k < fe.band_end[m]; ++k) {
                e += static_cast<double>(weights[k]) * static_cast<double>(power[k]);
            }
            ctx.output[static_cast<int64_t>(m) * ctx.num_frames + t] = log_energy(e);
        }
    }
}

} // namespace murmex
