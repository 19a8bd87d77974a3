#pragma once

// Sound that holds no speech, for the tests that check nothing is heard in it: 16 kHz mono clips made
// from a fixed seed, so every run hears the same samples.

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

enum class NoiseKind { digital_silence, pink_noise, brown_noise, mains_hum, key_clicks };

inline constexpr int noise_sample_rate = 16000;

// The kinds with the names the tests and noise_clip_writer use ("silence", "pink", "brown", "hum",
// "clicks").
struct NamedNoise {
    NoiseKind kind;
    const char * name;
};
inline constexpr NamedNoise noise_kinds[] = {{NoiseKind::digital_silence, "silence"},
                                             {NoiseKind::pink_noise, "pink"},
                                             {NoiseKind::brown_noise, "brown"},
                                             {NoiseKind::mains_hum, "hum"},
                                             {NoiseKind::key_clicks, "clicks"}};

// `seconds` of the kind: the noises at a room's level (RMS 0.05), the hum at 50 Hz with its first
// harmonics, the clicks as a typist's key presses and releases at uneven intervals.
std::vector<float> noise_clip(NoiseKind kind, double seconds);

// Writes the samples as a 16-bit PCM WAV file; false when the file cannot be written.
bool write_wav16(const std::string & path, const std::vector<float> & samples);

} // namespace test_support
