/*
 * Finds, for each speaker in turn, the runs of consecutive frames above the threshold and appends
 * one time segment per run to the output.
 */
#include "core/speaker_segments.h"

#include <cmath>
#include <limits>

namespace murmex {

void speaker_segments_from_probs(const float * probs, int frames, int speakers,
                                 std::vector<SpeakerSegmentResult> & out, double ms_per_frame) {
    if (probs == nullptr || frames < 0 || speakers < 1) {
        return;
    }
    const auto at_ms = [ms_per_frame](int frame) { return static_cast<int64_t>(std::llround(frame * ms_per_frame)); };
    for (int s = 0; s < speakers; ++s) {
        int start = -1;
        // The extra pass at f == frames counts as inactive and closes a run still open at the end.
        // With 80 ms frames, activity in frames 2 to 4 gives 160 to 400.
        for (int f = 0; f <= frames; ++f) {
            const bool active = f < frames && probs[static_cast<size_t>(f) * speakers + s] > 0.5f;
            if (active && start < 0) {
                start = f;
            } else if (!active && start >= 0) {
                out.push_back({at_ms(start), at_ms(f), s + 1, std::numeric_limits<float>::quiet_NaN()});
                start = -1;
            }
        }
    }
}

}  // namespace murmex
