// The host-side decisions of a run: the pooled BPE-CTC first hypothesis, the text slots around it, and
// the collapse of the decoder's per-slot argmax.
#include "arch/granite_nar/granite_nar.h"

#include "core/log.h"

#include <algorithm>

namespace murmex::granite_nar {
namespace {

// Ties go to the lowest index, because only a strictly greater value replaces the best one. The
// caller must pass a row with at least one entry.
int32_t argmax(const float * row, int32_t n) {
    int32_t best = 0;
    for (int32_t j = 1; j < n; ++j) {
        if (row[j] > row[best]) {
            best = j;
        }
    }
    return best;
}

} // namespace

void bpe_ctc_hypothesis(const std::vector<float> & importance, const float * logits, int32_t vb, int32_t t,
                        int32_t window, int32_t blank, std::vector<int32_t> & out) {
    out.clear();
    if (vb <= 0 || t <= 0 || window <= 0 || logits == nullptr) {
        return;
    }
    // Each window below reads importance up to index t - 1, so a shorter vector ends the call with
    // an empty hypothesis.
    if (importance.size() < static_cast<size_t>(t)) {
        log(MURMEX_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d",
            importance.size(), t);
        return;
    }
    if (vb < 2) {
        return;
    }
    std::vector<float> scores(static_cast<size_t>(vb));
    int32_t prev = -1;
    for (int32_t start = 0; start < t; start += window) {
        const int32_t end = std::min(start + window, t);
        float total = 0.0f;
        for (int32_t k = start; k < end; ++k) {
            total += importance[static_cast<size_t>(k)];
        }
        // Written as a negated comparison so that a NaN total is skipped too, and the division by
        // total below never sees zero.
        if (!(total > 1e-9f)) {
            prev = blank; // a silent window separates equal neighbours
            continue;
        }
        std::fill(scores.begin(), scores.end(), 0.0f);
        for (int32_t k = start; k < end; ++k) {
            // Weights in a window sum to about 1: importances 0.1 and 0.3 give 0.25 and 0.75, so
            // frames with little blank probability dominate the pooled scores.
            const float weight = importance[static_cast<size_t>(k)] / total;
            const float * row = logits + static_cast<size_t>(k) * static_cast<size_t>(vb);
            for (int32_t j = 0; j < vb; ++j) {
                scores[static_cast<size_t>(j)] += weight * row[j];
            }
        }
        const int32_t m = argmax(scores.data(), vb);
        if (m != blank && m != prev) {
            // With the blank at 0 the head's classes are the vocabulary shifted by one.
            out.push_back(blank == 0 ? m - 1 : m);
        }
        prev = m;
    }
}

std::vector<int32_t> build_text_slots(const std::vector<int32_t> & ids, int32_t eos) {
    // Ids sit at odd slots with eos around them, and eight slots is the minimum: ids {5, 9} need 2
    // * 2 + 1 = 5, so the result is eos 5 eos 9 eos eos eos eos.
    std::vector<int32_t> slots(std::max<size_t>(2 * ids.size() + 1, 8), eos);
    for (size_t k = 0; k < ids.size(); ++k) {
        slots[2 * k + 1] = ids[k];
    }
    return slots;
}

void collapse_output(const float * logits, int32_t v, int32_t n_text, int32_t eos,
                     std::vector<int32_t> & out) {
    out.clear();
    if (logits == nullptr) {
        return;
    }
    int32_t prev = -1;
    for (int32_t i = 0; i < n_text; ++i) {
        const int32_t c = v < 2 ? 0 : argmax(logits + static_cast<size_t>(i) * static_cast<size_t>(v), v);
        // Remembering eos as the previous class lets a token repeat across it: 7 7 eos 7 gives 7
        // 7, while 7 7 7 gives one 7.
        if (c == eos) {
            prev = eos;
            continue;
        }
        if (c != prev) {
            out.push_back(c);
        }
        prev = c;
    }
}

} // namespace murmex::granite_nar
