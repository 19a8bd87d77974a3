#pragma once

// What the Voxtral realtime tests share: the converted reference model and its outputs, the speech cut
// into the reference's clips, copies of the model file with one key or tensor changed, and models and
// sessions that free themselves.

#include "arch/voxtral_realtime/graphs.h"
#include "model_handles.h"
#include "support/golden_file.h"

#include <ggml.h>
#include <gguf.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vr_test {

namespace vr = murmex::voxtral_realtime;

std::string golden(const std::string & name);
std::string model_path();
// The 3 s and 40 s clips the reference writer cuts.
const std::vector<float> & short_clip();
const std::vector<float> & long_clip();

using murmex_test::Model;
using murmex_test::Session;

Model load(const std::string & path, murmex_status * status = nullptr);
// One compute thread: the model is tiny and the machines that run the suite are shared.
Session open_session(murmex_model * m, int kv_type = 1);

inline vr::Session & inner(const Session & s) {
    return *static_cast<vr::Session *>(s.get());
}
inline const vr::Model & inner(const Model & m) {
    return *static_cast<const vr::Model *>(m.get());
}

// A copy of the reference model file in the temporary directory, edited by `edit` on the way (keys of
// the gguf context; tensors can be dropped by name or replaced).
struct Edit {
    std::function<void(gguf_context *)> keys;
    std::vector<std::string> drop;
    std::string replace; // tensor replaced by `replacement` F32 values
    std::vector<float> replacement;
};
std::string edited_model(const std::string & name, const Edit & edit);

struct Reference : test_support::GoldenFile {
    Reference();
};

const Reference & reference();

// Largest difference relative to the largest reference magnitude.
double relative_error(const std::vector<float> & ours, const std::vector<float> & ref);

// The reference's tokens as the library keeps them: a final end-of-sequence token is not kept.
std::vector<int32_t> expected_tokens(const std::string & name, int32_t eos);

} // namespace vr_test
