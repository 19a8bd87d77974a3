#pragma once

// Planning long audio into pieces of at most one segment, cut in the middle of pauses that the VAD head
// finds, and dropping pieces without speech.

#include "arch/parakeet/hparams.h"
#include "murmex.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace murmex::parakeet {

struct SegmenterConfig {
    int32_t sample_rate = 16000;
    double frame_seconds = 0.08; // one VAD probability per encoder frame
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.1;
    double min_gap_seconds = 0.1;
    double max_segment_seconds = 30.0;
    double min_segment_seconds = 1.0;
    double min_pause_seconds = 0.2;
    double scan_block_seconds = 120.0;
    // The last scan block is never shorter than these (unless the audio itself is).
    double tail_min_seconds = 0.1;
    double tail_seconds = 0.5;
    // A block shorter than this is taken as speech without running the head.
    int32_t min_scan_samples = 320;
};

// (start, end) in seconds.
using Interval = std::pair<double, double>;
// (first sample, sample count).
using Piece = std::pair<int64_t, int64_t>;

// Scans samples [first, first + count) and returns its speech intervals relative to `first`.
using VadScanFn = std::function<murmex_status(int64_t first, int64_t count, std::vector<Interval> & out)>;

// The settings as the planner reads them: each duration through its shortest decimal form, so the
// float 0.2f plans as 0.2.
SegmenterConfig make_segmenter_config(const ModelHParams & hp);
double decimal_seconds(float seconds);

int64_t max_segment_samples(const SegmenterConfig & config);
bool fits_one_segment(int64_t n_samples, const SegmenterConfig & config);

std::vector<Interval> speech_intervals_from_probs(const float * probs, int count,
                                                  const SegmenterConfig & config);
std::vector<Interval> find_pauses(std::vector<Interval> intervals, const SegmenterConfig & config,
                                  double total_seconds);

// Pieces already emitted stay in `plan` when the scan fails; its status is returned.
murmex_status plan_segments(int64_t n_samples, const SegmenterConfig & config, const VadScanFn & scan,
                            std::vector<Piece> & plan);

} // namespace murmex::parakeet
