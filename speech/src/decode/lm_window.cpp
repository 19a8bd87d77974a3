/*
 * Works out the sizes and the prompt mask for a run by plain arithmetic, with no state kept
 * between calls. Limits always win over wishes: a budget yields to the room left, and a window to
 * its cap.
 */
#include "decode/lm_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmex::causal_lm {

int32_t run_context(int32_t session_n_ctx, int32_t max_positions) {
    return session_n_ctx > 0 && session_n_ctx < max_positions ? session_n_ctx : max_positions;
}

int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t context, int32_t prompt_tokens,
                          int32_t floor) {
    int64_t wanted = 0;
    if (n_audio >= 1) {
        if (ms_per_audio_token > 0.0) {
            // 100 audio tokens of 80 ms are 8 seconds, hence 96 tokens.
            const double tokens = ms_per_audio_token * n_audio / 1000.0 * 12.0;
            // Capped while still a double, because casting an out-of-range value to an integer is
            // undefined.
            const double capped = std::min(tokens, static_cast<double>(std::numeric_limits<int32_t>::max()));
            wanted = capped > 0.0 ? static_cast<int64_t>(capped) : 0;
        } else {
            wanted = n_audio;
        }
    }
    // Room beats the floor: a context of 2048 with a 2000-token prompt allows at most 48.
    const int64_t room = int64_t{context} - prompt_tokens;
    return static_cast<int32_t>(
        std::max<int64_t>(std::min<int64_t>(std::max<int64_t>(wanted, floor), room), 0));
}

int32_t kv_window(int64_t need, int32_t cap) {
    int64_t window = 1024;
    // A need of 3000 gives 4096. With a cap of 3000 and a need of 5000 the result is 3000, so it
    // can be smaller than `need`.
    while (window < need && window < cap) {
        window *= 2;
    }
    return static_cast<int32_t>(std::min<int64_t>(window, cap));
}

std::vector<ggml_fp16_t> causal_mask_f16(int32_t n) {
    const size_t width = static_cast<size_t>(std::max(n, 0));
    std::vector<ggml_fp16_t> mask(width * width, ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (size_t r = 0; r < width; ++r) {
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * width), r + 1, open);
    }
    return mask;
}

} // namespace murmex::causal_lm
