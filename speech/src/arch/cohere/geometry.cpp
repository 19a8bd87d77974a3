/*
 * Derives the longest audio and the encoder frame count from model parameters by integer
 * arithmetic.
 */
#include "arch/cohere/geometry.h"

namespace murmex::cohere {

uint64_t max_audio_ms(const HParams & hp) {
    const int64_t len = hp.encoder.pos_emb_max_len;
    const int64_t factor = hp.encoder.subsampling_factor;
    const int64_t hop = hp.frontend.hop_length;
    const int64_t rate = hp.frontend.sample_rate;
    if (len <= 0 || factor <= 0 || hop <= 0 || rate <= 0) {
        return 0;
    }
    // Multiplying first keeps the precision: 5000 * 8 * 160 * 1000 / 16000 = 400000 ms.
    return static_cast<uint64_t>(len) * static_cast<uint64_t>(factor) * static_cast<uint64_t>(hop) * 1000u /
           static_cast<uint64_t>(rate);
}

int32_t encoder_frames(int32_t n_frames, int32_t factor) {
    if (n_frames <= 0 || factor <= 0) {
        return 0;
    }
    if (factor < 2) {
        return n_frames;
    }
    if ((factor & (factor - 1)) == 0) {
        int shift = 0;
        while ((1 << shift) < factor) {
            ++shift;
        }
        // Rounds up: 101 frames with factor 8 give (100 >> 3) + 1 = 13, where plain division gives
        // 12.
        return ((n_frames - 1) >> shift) + 1;
    }
    return n_frames / factor;
}

} // namespace murmex::cohere
