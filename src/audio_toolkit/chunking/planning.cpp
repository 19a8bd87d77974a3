/*
 * Turns frame probabilities into chunk cuts in three steps: probabilities become speech regions,
 * the stretches between regions become gaps with a midpoint and a length, and scored gaps become
 * cuts. The functions keep no state between calls, so a caller can run them again over a longer
 * recording. Regions and gaps must come in ascending order, since later steps walk them with a
 * cursor that moves forward.
 */
#include "audio_toolkit/chunking/planning.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace sonvera::audio_toolkit {
namespace {

constexpr double sample_rate = 16000.0;
// A region opens at 0.5 but needs values under 0.35 to close, so a probability hovering between
// the two does not split it.
constexpr float region_start_probability = 0.5f;
constexpr float region_end_probability = 0.35f;
// 1600 samples are 100 ms: with 512-sample frames the fifth low frame, which starts 2048 samples
// after the first, closes a region.
constexpr std::size_t end_hold_samples = 1600;
constexpr std::size_t min_region_samples = 4001;
constexpr std::size_t region_margin_samples = 480;
constexpr std::size_t max_shared_margin_samples = 960;
constexpr double preferred_chunk_seconds = 30.0;

} // namespace

std::vector<SpeechRegion> find_speech_segments(std::span<const float> probabilities, std::size_t frame_size,
                                               std::size_t end) {
    std::vector<SpeechRegion> regions;
    bool in_speech = false;
    bool silence_pending = false;
    std::size_t start = 0;
    std::size_t silence_start = 0;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        const std::size_t position = i * frame_size;
        if (p >= region_start_probability) {
            if (!in_speech) {
                start = position;
                in_speech = true;
            }
            silence_pending = false;
        } else if (in_speech && p < region_end_probability) {
            if (!silence_pending) {
                silence_start = position;
                silence_pending = true;
            }
            if (position - silence_start < end_hold_samples)
                continue;
            in_speech = false;
            silence_pending = false;
            if (silence_start - start >= min_region_samples)
                regions.push_back({start, silence_start});
        }
    }
    if (in_speech && end > start && end - start >= min_region_samples)
        regions.push_back({start, end});

    if (regions.empty())
        return regions;
    regions.front().start -= std::min(regions.front().start, region_margin_samples);
    for (std::size_t i = 0; i + 1 < regions.size(); ++i) {
        SpeechRegion & previous = regions[i];
        SpeechRegion & next = regions[i + 1];
        const std::size_t between = next.start > previous.end ? next.start - previous.end : 0;
        // Neighbours share the silence between them, up to 480 samples each, so that widened
        // regions do not overlap: a distance of 600 gives each 300.
        const std::size_t half = std::min(between, max_shared_margin_samples) / 2;
        previous.end = std::min(previous.end + half, end);
        next.start -= std::min(next.start, half);
    }
    regions.back().end = std::min(regions.back().end + region_margin_samples, end);
    return regions;
}

std::vector<SilenceGap> find_silence_gaps(std::span<const SpeechRegion> regions, std::size_t end) {
    std::vector<SilenceGap> gaps;
    std::size_t cursor = 0;
    auto visit = [&](SpeechRegion region) {
        if (region.start > cursor)
            gaps.push_back({(region.start + cursor) / 2, double(region.start - cursor) / sample_rate});
        cursor = std::max(cursor, region.end);
    };
    for (const SpeechRegion & region : regions)
        visit(region);
    // An empty region at the end turns trailing silence into a gap.
    visit({end, end});
    return gaps;
}

std::vector<std::size_t> plan_chunk_cuts(std::span<const SilenceGap> gaps, std::size_t end,
                                         std::size_t start) {
    std::vector<std::size_t> cuts;
    std::size_t cursor = start;
    std::size_t g = 0;
    while (end > cursor && end - cursor > max_chunk_samples) {
        const std::size_t remaining = end - cursor;
        while (g < gaps.size() && gaps[g].midpoint < cursor + min_cut_distance_samples)
            ++g;
        std::size_t cut = 0;
        if (g == gaps.size() || gaps[g].midpoint > cursor + max_chunk_samples) {
            // Without a usable pause, 82 s of audio is cut at 40 s. The 42 s left are halved,
            // giving a cut at 61 s, because another 40 s step would leave a scrap of 2 s.
            cut = cursor + (remaining < live_threshold_samples ? remaining / 2 : max_chunk_samples);
        } else {
            std::optional<std::size_t> best;
            std::optional<std::size_t> best_leaving_room;
            double best_score = 0.0;
            double best_leaving_room_score = 0.0;
            for (std::size_t i = g; i < gaps.size() && gaps[i].midpoint <= cursor + max_chunk_samples; ++i) {
                const double t = double(gaps[i].midpoint - cursor) / sample_rate;
                // Being late costs twice as much as being early: a pause at 33 s loses 0.3, one at
                // 28 s loses 0.1.
                const double penalty = t > preferred_chunk_seconds ? (t - preferred_chunk_seconds) * 0.1
                                                                   : (preferred_chunk_seconds - t) * 0.05;
                // Length beyond one second earns nothing more, so a very long pause cannot
                // outweigh a bad position.
                const double length = std::isnan(gaps[i].seconds) ? 1.0 : std::min(gaps[i].seconds, 1.0);
                const double score = length - penalty;
                if (!best || score > best_score) {
                    best = i;
                    best_score = score;
                }
                // A pause with at least 5 s of audio after it is preferred even at a lower score.
                // The plain best is the fallback and is set by then, because gap g lies in range.
                if (end - gaps[i].midpoint >= min_cut_distance_samples &&
                    (!best_leaving_room || score > best_leaving_room_score)) {
                    best_leaving_room = i;
                    best_leaving_room_score = score;
                }
            }
            cut = gaps[best_leaving_room ? *best_leaving_room : *best].midpoint;
        }
        cuts.push_back(cut);
        cursor = cut;
    }
    return cuts;
}

} // namespace sonvera::audio_toolkit
