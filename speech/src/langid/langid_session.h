#pragma once

// The language-identification role: the sub-table a family publishes and the session base every
// family session derives from. A family computes one logit per label; the interface does the rest.

#include "core/session.h"
#include "langid/label_table.h"
#include "murmex.h"

#include <cstdint>
#include <vector>

namespace murmex {

struct LangIdScore {
    uint32_t label_index = 0;
    float prob = 0.0f; // within the allowed set
    float logit = 0.0f;
};

struct LangidOps {
    const LabelTable & (*labels)(const murmex_model * model);
    // Builds a new family session; throws on failure.
    murmex_langid_session * (*init_session)(murmex_model * model, const murmex_langid_session_params * params);
    // Appends one logit per label, in label order, to the empty `logits`; may throw.
    murmex_status (*run)(murmex_langid_session * session, const float * samples, int n_samples,
                         std::vector<float> & logits);
};

// Softmax over the entries whose mask byte is set (all when `mask` is null); the others stay 0. Sums in
// double precision.
std::vector<float> softmax_masked(const std::vector<float> & logits, const uint8_t * mask);

} // namespace murmex

struct murmex_langid_session : murmex::SessionCore {
    std::vector<murmex::LangIdScore> scores; // highest probability first
    float allowed_mass = 0.0f;
};
