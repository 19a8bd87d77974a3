#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace sonvera::audio_toolkit {

// Positions are absolute sample indices at 16 kHz since the first pushed sample.
struct SpeechRegion {
    std::size_t start = 0;
    std::size_t end = 0; // exclusive
    bool operator==(const SpeechRegion &) const = default;
};

struct SilenceGap {
    std::size_t midpoint = 0;
    double seconds = 0.0;
};

inline constexpr std::size_t max_chunk_samples = 640'000;       // 40 s
inline constexpr std::size_t live_threshold_samples = 720'000;  // 45 s
inline constexpr std::size_t min_cut_distance_samples = 80'000; // 5 s

std::vector<SpeechRegion> find_speech_segments(std::span<const float> probabilities, std::size_t frame_size,
                                               std::size_t end);
std::vector<SilenceGap> find_silence_gaps(std::span<const SpeechRegion> regions, std::size_t end);
// Cut positions, ascending, that split [start, end) into chunks of at most 40 s, placed in pauses near
// 30 s into each chunk.
std::vector<std::size_t> plan_chunk_cuts(std::span<const SilenceGap> gaps, std::size_t end,
                                         std::size_t start);

} // namespace sonvera::audio_toolkit
