#pragma once

#include "core/session.h"

#include <vector>

namespace murmex {

// Per-frame speaker probabilities (frame-major: frame f, speaker s at f * speakers + s) into segments
// where a speaker is active (probability above 0.5), speaker by speaker, in time order.
void speaker_segments_from_probs(const float * probs, int frames, int speakers,
                                 std::vector<SpeakerSegmentResult> & out, double ms_per_frame);

}  // namespace murmex
