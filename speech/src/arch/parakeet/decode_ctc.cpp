// Greedy CTC decoding: one matrix product for every frame, log-softmax, collapse of repeats and blanks.
#include "arch/parakeet/decoder.h"

#include "accelerate/accelerate.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>

namespace murmex::parakeet {

// Appends to out without clearing it, so a caller that wants only this result passes an empty
// vector. The unnamed int is ignored here.
murmex_status decode_ctc(const DecoderWeights & dw, const float * enc, int n_frames, int d_enc, int,
                         std::vector<DecodedToken> & out) {
    if (enc == nullptr || n_frames <= 0 || d_enc <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const CtcHead & head = dw.ctc;
    if (d_enc != head.d_enc) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d_enc,
                        head.d_enc);
    }
    const int c = head.n_classes;
    const int64_t t0 = ggml_time_us();
    std::vector<float> lp(static_cast<size_t>(n_frames) * static_cast<size_t>(c), 0.0f);
    // Computes frames by classes as enc times the transposed weight, which is stored as one row of
    // d_enc values per class.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n_frames, c, d_enc, 1.0f, enc, d_enc,
                head.weight.data(), d_enc, 0.0f, lp.data(), c);
    for (int j = 0; j < n_frames; ++j) {
        float * row = lp.data() + static_cast<size_t>(j) * static_cast<size_t>(c);
        for (int k = 0; k < c; ++k) {
            row[k] += head.bias[static_cast<size_t>(k)];
        }
    }
    const int64_t t_proj = ggml_time_us() - t0;
    for (int j = 0; j < n_frames; ++j) {
        float * row = lp.data() + static_cast<size_t>(j) * static_cast<size_t>(c);
        // Subtracting the row maximum makes the largest exponent 0, so exp cannot overflow on
        // large finite scores; adding it back after the log gives the same normalizer.
        const float m = *std::max_element(row, row + c);
        double s = 0.0;
        for (int k = 0; k < c; ++k) {
            s += std::exp(static_cast<double>(row[k] - m));
        }
        const float l = m + static_cast<float>(std::log(s));
        for (int k = 0; k < c; ++k) {
            row[k] -= l;
        }
    }
    if (dump_enabled()) {
        const int64_t first_shape = c;
        dump_host_f32("dec.ctc.logprobs.0", lp.data(), static_cast<size_t>(c), &first_shape, 1,
                      "decoder.ctc.logprobs.0");
        const int64_t shape[2] = {n_frames, c};
        dump_host_f32("dec.ctc.logprobs", lp.data(), lp.size(), shape, 2, "decoder.ctc.logprobs");
    }
    // Starts at -1, which equals no class index, so the first frame can emit.
    int32_t prev = -1;
    for (int j = 0; j < n_frames; ++j) {
        const float * row = lp.data() + static_cast<size_t>(j) * static_cast<size_t>(c);
        const int32_t k = c < 2 ? 0 : argmax_first(row, c);
        // Frames a, a, blank, a emit at frames 0 and 3: the repeat is dropped, while the blank
        // updates prev and lets the same token through again. The stored probability is that of
        // the first frame in the run.
        if (k != prev && k != head.blank) {
            out.push_back({k, std::exp(row[k]), j, 1});
        }
        prev = k;
    }
    log(MURMEX_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", n_frames, t_proj / 1000.0,
        static_cast<int>(out.size()));
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet
