// Log-mel frames with first-order deltas, stacked in pairs into encoder frames.
#include "arch/granite5_ctc/granite5_ctc.h"

#include "core/log.h"

#include <algorithm>

namespace murmex::granite5_ctc {

// Computes one utterance's encoder input: the audio is zero-padded if the last stack needs it, the
// front end turns it into log-mel values, and each frame's mels and deltas go into out. The front
// end's result is indexed mel first, while out is frame first, so writing frames back to back also
// stacks them. out and t_enc stay untouched until every size check has passed.
murmex_status compute_features(const MelFrontend & frontend, const HParams & hp, const float * samples,
                               int n_samples, int n_threads, std::vector<float> & out, int32_t & t_enc) {
    if (samples == nullptr || n_samples <= 0 || hp.hop_length < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t hop = hp.hop_length;
    const int64_t s = hp.stack_factor;
    const int64_t t0 = int64_t{n_samples} / hop;
    if (t0 < 1 || s < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Rounds up to a whole number of stacks: 101 frames with a stack factor of 2 become 102, and
    // 100 stay 100.
    const int64_t t = (t0 + s - 1) / s * s;
    // The last stacking group is filled from zeros after the audio rather than dropped.
    std::vector<float> extended;
    const float * audio = samples;
    uint64_t count = static_cast<uint64_t>(n_samples);
    // Sample (t - 1) * hop has to exist for the last frame. With hop 160 and 16160 samples, t0 is
    // 101 and t is 102, so 101 * 160 = 16160 is one past the end and the copy gets 16161 samples.
    if (int64_t{n_samples} <= (t - 1) * hop) {
        extended.assign(static_cast<size_t>((t - 1) * hop + 1), 0.0f);
        std::copy(samples, samples + n_samples, extended.begin());
        audio = extended.data();
        count = extended.size();
    }
    std::vector<float> mel;
    int32_t mels = 0;
    int32_t frames = 0;
    const murmex_status status =
        frontend.compute(audio, count, mel, &mels, &frames, n_threads, static_cast<int32_t>(t));
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    const int32_t m_count = hp.num_mels;
    if (mels != m_count || frames != t) {
        log(MURMEX_LOG_ERROR, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", mels, frames,
            m_count, static_cast<int32_t>(t));
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t width = int64_t{m_count} * (hp.deltas ? 2 : 1);
    if (s * width != hp.input_dim) {
        log(MURMEX_LOG_ERROR, "granite5_ctc: stacked width %d != encoder input_dim %d",
            static_cast<int32_t>(s * width), hp.input_dim);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t rows = t / s;
    out.assign(static_cast<size_t>(rows * hp.input_dim), 0.0f);
    const auto x = [&](int64_t m, int64_t k) { return mel[static_cast<size_t>(m * t + k)]; };
    for (int64_t k = 0; k < t; ++k) {
        // Because s * width equals input_dim, frame k lands in row k / s. With 80 mels and deltas,
        // width is 160, so frame 3 starts at 480, halfway through row 1.
        float * frame = out.data() + k * width;
        for (int64_t m = 0; m < m_count; ++m) {
            frame[m] = x(m, k);
        }
        if (hp.deltas) {
            // Three-frame delta with the edge frames repeated.
            const int64_t next = std::min(k + 1, t - 1);
            const int64_t prev = std::max<int64_t>(k - 1, 0);
            for (int64_t m = 0; m < m_count; ++m) {
                frame[m_count + m] = 0.5f * (x(m, next) - x(m, prev));
            }
        }
    }
    t_enc = static_cast<int32_t>(rows);
    return MURMEX_STATUS_OK;
}

} // namespace murmex::granite5_ctc
