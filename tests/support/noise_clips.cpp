/*
 * Synthesises test clips as float samples and stores them as WAV. noise_clip seeds a new generator
 * on each call, so a clip depends only on its kind and length, not on earlier calls. Pink, brown
 * and hum are generated at arbitrary amplitude and then brought to a common RMS, while silence and
 * clicks skip that step.
 */
#include "support/noise_clips.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <random>

namespace test_support {
namespace {

constexpr double room_level = 0.05;

// Multiplies each sample by rms / now, so a clip measured at 0.1 is halved to reach 0.05. An empty
// or all-zero clip is left as it is, which avoids a division by zero.
void scale_to_rms(std::vector<float> & samples, double rms) {
    double sum = 0.0;
    for (const float s : samples)
        sum += static_cast<double>(s) * s;
    const double now = samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
    if (now <= 0.0)
        return;
    for (float & s : samples)
        s = static_cast<float>(s * rms / now);
}

// Paul Kellet's filter turns white noise into noise falling 3 dB an octave.
std::vector<float> pink(std::size_t n, std::mt19937 & random) {
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<float> out(n);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (float & s : out) {
        const double w = white(random);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        s = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
        // Set after the sum, so this term reaches the output one sample later.
        b6 = w * 0.115926;
    }
    return out;
}

// Leaky integration of white noise: 6 dB an octave, the rumble of a fan.
std::vector<float> brown(std::size_t n, std::mt19937 & random) {
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<float> out(n);
    double y = 0.0;
    for (float & s : out) {
        // The 0.998 leak forgets old input over about 500 samples (31 ms), which keeps the sum
        // from drifting away as a pure integral would.
        y = 0.998 * y + 0.02 * white(random);
        s = static_cast<float>(y);
    }
    return out;
}

std::vector<float> hum(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / noise_sample_rate;
        const double w = 2.0 * std::numbers::pi * 50.0 * t;
        out[i] = static_cast<float>(std::sin(w) + 0.5 * std::sin(2 * w) + 0.25 * std::sin(3 * w));
    }
    return out;
}

// A key: a few milliseconds of decaying noise on press, a softer one on release.
std::vector<float> clicks(std::size_t n, std::mt19937 & random) {
    std::normal_distribution<double> white(0.0, 1.0);
    std::uniform_int_distribution<int> gap(1300, 4000);    // 80 to 250 ms between keys
    std::uniform_int_distribution<int> release(800, 1600); // the key held 50 to 100 ms
    std::vector<float> out(n, 0.0f);
    // Decays by a factor of e every 16 samples (1 ms) and stops after 160 (10 ms) or at the clip's
    // end, so a start past the end adds nothing. It adds to what is there because strikes can
    // overlap.
    const auto strike = [&](std::size_t at, double peak) {
        for (std::size_t k = 0; k < 160 && at + k < n; ++k)
            out[at + k] +=
                static_cast<float>(peak * std::exp(-static_cast<double>(k) / 16.0) * white(random));
    };
    // Gaps run from press to press. A release can come 1600 samples after its press and the next
    // press after only 1300, so keys may overlap.
    for (std::size_t at = static_cast<std::size_t>(gap(random)); at < n;
         at += static_cast<std::size_t>(gap(random))) {
        strike(at, 0.3);
        strike(at + static_cast<std::size_t>(release(random)), 0.12);
    }
    for (float & s : out)
        s = std::clamp(s, -1.0f, 1.0f);
    return out;
}

} // namespace

std::vector<float> noise_clip(NoiseKind kind, double seconds) {
    const auto n = static_cast<std::size_t>(std::max(0.0, seconds) * noise_sample_rate);
    std::mt19937 random(20261227);
    std::vector<float> out;
    switch (kind) {
    case NoiseKind::digital_silence:
        return std::vector<float>(n, 0.0f);
    case NoiseKind::pink_noise:
        out = pink(n, random);
        break;
    case NoiseKind::brown_noise:
        out = brown(n, random);
        break;
    case NoiseKind::mains_hum:
        out = hum(n);
        break;
    case NoiseKind::key_clicks:
        // Returned without RMS scaling, which would make the strike peaks depend on how much
        // silence lies between them.
        return clicks(n, random);
    }
    scale_to_rms(out, room_level);
    return out;
}

bool write_wav16(const std::string & path, const std::vector<float> & samples) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char *>(&v), 2); };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: one second has 32000 data bytes and stores
    // 32036.
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(noise_sample_rate);
    u32(noise_sample_rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    for (const float s : samples)
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f))));
    // A failed open or write leaves the stream in a failed state and later writes do nothing, so
    // one check here covers them.
    return static_cast<bool>(out);
}

} // namespace test_support
