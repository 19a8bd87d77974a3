/*
 * Computes a generation limit that grows with the sample count and never goes above the model's
 * position cap.
 */
#include "arch/moonshine/moonshine.h"

#include <cstdint>

namespace murmex::moonshine {

namespace {

constexpr int fallback_positions = 512;

int position_cap(const HParams & hp) {
    return hp.max_position_embeddings > 0 ? hp.max_position_embeddings : fallback_positions;
}

// 160000 samples give 2080000 / 32000 + 24 = 89. The product needs 64 bits, since 13 times a large
// int overflows.
int64_t length_budget(int n_samples) {
    return 13 * static_cast<int64_t>(n_samples > 0 ? n_samples : 0) / 32000 + 24;
}

} // namespace

int generation_budget(const HParams & hp, int n_samples) {
    const int64_t cap = position_cap(hp);
    const int64_t budget = length_budget(n_samples);
    return static_cast<int>(budget < cap ? budget : cap);
}

bool budget_below_cap(const HParams & hp, int n_samples) {
    return length_budget(n_samples) < position_cap(hp);
}

} // namespace murmex::moonshine
