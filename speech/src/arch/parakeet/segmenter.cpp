/*
 * Splits long recordings into pieces short enough for one encoder run, cutting in pauses where it
 * can. The planner walks the audio in blocks, asks a scan callback for the speech in each block
 * and collects the answers in a pending region. Whenever that region exceeds the segment limit,
 * the gaps between speech become candidate pauses, one cut is chosen, and the rest is carried
 * forward with its times shifted. A separate step turns per-frame speech probabilities into
 * intervals. Intervals are in seconds, while the finished plan is in samples.
 */
#include "arch/parakeet/segmenter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace murmex::parakeet {
namespace {

// Rounding to nearest with ties to even (the default rounding mode).
int64_t samples_of(double seconds, int32_t rate) {
    return static_cast<int64_t>(std::llrint(seconds * rate));
}

// Avoids leaving a last block too short to scan. With a block of 480000 and a tail of 16000,
// 490000 remaining samples give 474000 now and 16000 next, instead of 480000 and a stub of 10000.
int64_t next_block(int64_t remaining, int64_t block, int64_t tail) {
    if (remaining <= block) {
        return remaining;
    }
    if (remaining - tail < block) {
        // Stretch the last full block so the remainder is at least the tail. A rate so low that the
        // tail exceeds the block would leave nothing here: then the remainder goes whole.
        const int64_t v = remaining - tail;
        return v >= 1 ? v : remaining;
    }
    return block;
}

// Tests for overlap with the span from 0 to seconds; an interval that only touches either end does
// not count.
bool has_speech_before(const std::vector<Interval> & pending, double seconds) {
    return std::any_of(pending.begin(), pending.end(),
                       [&](const Interval & iv) { return iv.second > 0.0 && iv.first < seconds; });
}

// Expects the pauses in time order and searches from the back, so the latest suitable one wins and
// pieces come out long. With limits 10 and 30, pauses (12, 14) and (24, 26) give a cut at 25.
double cut_point(const std::vector<Interval> & pauses, const SegmenterConfig & c) {
    const double lo = c.min_segment_seconds;
    const double hi = c.max_segment_seconds;
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
        if (it->first >= lo && it->second <= hi) {
            return 0.5 * (it->first + it->second);
        }
    }
    // Second choice: only the middle must lie within the limits. With a maximum of 30, a pause
    // (27, 31) fails the first pass but is cut at 29 here.
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
        const double mid = 0.5 * (it->first + it->second);
        if (mid >= lo && mid <= hi) {
            return mid;
        }
    }
    // No usable pause, so the cut falls at the maximum length, possibly in the middle of speech.
    return hi;
}

} // namespace

// Widening a float exposes its binary error: 0.1f becomes about 0.1000000015. Printing six
// significant digits and parsing them again gives the double nearest to the decimal setting, so
// thresholds and sample counts are not skewed.
double decimal_seconds(float seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(seconds));
    return std::strtod(text, nullptr);
}

SegmenterConfig make_segmenter_config(const ModelHParams & hp) {
    SegmenterConfig c;
    c.sample_rate = hp.sample_rate;
    // Duration of one probability frame: a hop of 160 at 16000 Hz with subsampling 8 gives 0.08 s.
    // A rate of zero gives 0 instead of a division by zero.
    c.frame_seconds = hp.sample_rate > 0
                          ? static_cast<double>(hp.hop_length) / hp.sample_rate * hp.subsampling_factor
                          : 0.0;
    c.speech_threshold = hp.speech_threshold;
    c.min_speech_seconds = decimal_seconds(hp.min_speech_seconds);
    c.min_gap_seconds = decimal_seconds(hp.min_gap_seconds);
    c.max_segment_seconds = decimal_seconds(hp.max_segment_seconds);
    c.min_segment_seconds = decimal_seconds(hp.min_segment_seconds);
    c.min_pause_seconds = decimal_seconds(hp.min_pause_seconds);
    c.scan_block_seconds = decimal_seconds(hp.scan_block_seconds);
    return c;
}

int64_t max_segment_samples(const SegmenterConfig & config) {
    return samples_of(config.max_segment_seconds, config.sample_rate);
}

// Audio of exactly the maximum length still fits. plan_segments uses the same limit for its early
// return, so callers and planner agree on what needs splitting.
bool fits_one_segment(int64_t n_samples, const SegmenterConfig & config) {
    return max_segment_samples(config) >= n_samples;
}

// Turns runs of frames at or above the threshold into intervals; with 0.08 s frames, frames 5 to 9
// become 0.4 to 0.8 s.
std::vector<Interval> speech_intervals_from_probs(const float * probs, int count,
                                                  const SegmenterConfig & config) {
    std::vector<Interval> out;
    if (count < 0 || probs == nullptr) {
        return out;
    }
    const double fs = config.frame_seconds;
    int a = 0;
    while (a < count) {
        // Written as a negated comparison so that a NaN probability counts as silence.
        if (!(probs[a] >= config.speech_threshold)) {
            ++a;
            continue;
        }
        int b = a;
        while (b < count && probs[b] >= config.speech_threshold) {
            ++b;
        }
        const Interval run{a * fs, b * fs};
        // Compared with the end of the last merged interval, so a chain of close runs grows into
        // one. A gap of exactly the minimum keeps them apart.
        if (!out.empty() && run.first - out.back().second < config.min_gap_seconds) {
            out.back().second = run.second;
        } else {
            out.push_back(run);
        }
        a = b;
    }
    // Merging comes first, so short runs close together survive as one interval.
    std::erase_if(out, [&](const Interval & iv) { return iv.second - iv.first < config.min_speech_seconds; });
    return out;
}

// Returns the gaps the intervals leave between 0 and total_seconds, including silence at the start
// and the end. With no intervals, the whole span is one pause if it is long enough.
std::vector<Interval> find_pauses(std::vector<Interval> intervals, const SegmenterConfig & config,
                                  double total_seconds) {
    std::sort(intervals.begin(), intervals.end());
    // The small allowance keeps a pause of exactly the minimum length from being lost to rounding.
    const double m = config.min_pause_seconds - 0.000001;
    std::vector<Interval> pauses;
    double covered = 0.0;
    for (const Interval & iv : intervals) {
        if (iv.first - covered >= m) {
            pauses.emplace_back(covered, iv.first);
        }
        // The maximum matters for nested intervals: one that ends earlier than its predecessor
        // must not reopen covered time.
        covered = std::max(covered, iv.second);
    }
    if (total_seconds - covered >= m) {
        pauses.emplace_back(covered, total_seconds);
    }
    return pauses;
}

// Fills the plan with (start, length) pairs in samples. If a scan fails, its status is returned
// and the plan may hold only the pieces found so far.
murmex_status plan_segments(int64_t n_samples, const SegmenterConfig & config, const VadScanFn & scan,
                            std::vector<Piece> & plan) {
    plan.clear();
    if (n_samples <= 0) {
        return MURMEX_STATUS_OK;
    }
    const int32_t rate = config.sample_rate;
    const int64_t max_samples = max_segment_samples(config);
    // Audio that fits is planned whole, without a scan, even if it is silent.
    if (n_samples <= max_samples) {
        plan.emplace_back(0, n_samples);
        return MURMEX_STATUS_OK;
    }
    const int64_t block = samples_of(config.scan_block_seconds, rate);
    const int64_t tail = std::max(
        {samples_of(config.tail_seconds, rate), samples_of(config.tail_min_seconds, rate), int64_t{4}});

    int64_t region_start = 0; // absolute sample where the pending region begins
    int64_t region_len = 0;
    std::vector<Interval> pending; // seconds from region_start
    std::vector<Interval> found;
    int64_t scanned = 0;
    int cuts = 0;
    while (scanned < n_samples) {
        const int64_t v = next_block(n_samples - scanned, block, tail);
        found.clear();
        if (const murmex_status s = scan(scanned, v, found); s != MURMEX_STATUS_OK) {
            return s;
        }
        // Scan times count from the start of the block, so they are moved by the length already
        // pending, taken before the block is added. With 320000 samples pending at 16000 Hz, 1.5 s
        // becomes 21.5 s.
        const double shift = static_cast<double>(region_len) / rate;
        for (const Interval & iv : found) {
            pending.emplace_back(iv.first + shift, iv.second + shift);
        }
        scanned += v;
        region_len += v;
        // A loop, because one block can push the region past the limit by more than one segment.
        while (region_len > max_samples) {
            const std::vector<Interval> pauses =
                find_pauses(pending, config, static_cast<double>(region_len) / rate);
            const int64_t cut = samples_of(cut_point(pauses, config), rate);
            if (cut < 1) {
                // Nothing would leave the pending region; the model settings refuse this at load.
                return MURMEX_STATUS_INVALID_ARGUMENT;
            }
            const double cut_seconds = static_cast<double>(cut) / rate;
            // A stretch without speech gets no piece, but the region still moves past it below.
            if (has_speech_before(pending, cut_seconds)) {
                plan.emplace_back(region_start, cut);
            }
            // Speech that ends by the cut is finished. An interval crossing the cut stays, with
            // its start held at 0 in the new region.
            std::erase_if(pending, [&](const Interval & iv) { return iv.second <= cut_seconds; });
            for (Interval & iv : pending) {
                iv.first = std::max(0.0, iv.first - cut_seconds);
                iv.second -= cut_seconds;
            }
            region_start += cut;
            region_len -= cut;
            ++cuts;
        }
    }
    // A remainder that is too short or has no speech is dropped, so the plan can end before the
    // audio does, and for silent audio it can be empty.
    if (cuts > 0 && (region_len < config.min_scan_samples ||
                     !has_speech_before(pending, static_cast<double>(region_len) / rate))) {
        return MURMEX_STATUS_OK;
    }
    plan.emplace_back(region_start, region_len);
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet
