#pragma once

// What the ECAPA-TDNN tests share: RAII handles, the clip generator the reference script also runs,
// and a run that collects the ranked candidates.

#include "murmex.h"
#include "small_model.h"

#include <memory>
#include <string>
#include <vector>

namespace ecapa_test {

struct ModelFree {
    void operator()(murmex_model * m) const { murmex_model_free(m); }
};
struct SessionFree {
    void operator()(murmex_langid_session * s) const { murmex_langid_session_free(s); }
};
using ModelPtr = std::unique_ptr<murmex_model, ModelFree>;
using SessionPtr = std::unique_ptr<murmex_langid_session, SessionFree>;

ModelPtr load(const std::string & path, murmex_status * status = nullptr);
// Writes `model` into a fresh temporary file and loads it.
ModelPtr load_small(const SmallModel & model, murmex_status * status = nullptr);
SessionPtr open_session(murmex_model * model, int n_threads = 1);

// Triangle bursts with noise, from integers only (bit-identical to the reference script's clips).
std::vector<float> clip_samples(double seconds, int seed);

struct Candidate {
    int label = -1;
    std::string code;
    float prob = 0.0f;
    float logit = 0.0f;
};
// The ranked candidates of the session's last run.
std::vector<Candidate> candidates(const murmex_langid_session * session);

// max |a - b| / max |b|.
float relative_difference(const std::vector<float> & a, const std::vector<float> & b);

} // namespace ecapa_test
