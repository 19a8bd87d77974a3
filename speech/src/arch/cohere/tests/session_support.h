#pragma once

// What the Cohere run tests share: the converted reference model and its outputs, espeak-ng speech, and
// models and sessions that free themselves.

#include "arch/cohere/model.h"
#include "model_handles.h"
#include "support/golden_file.h"

#include <ggml.h>
#include <gguf.h>

#include <memory>
#include <string>
#include <vector>

namespace cohere_test {

namespace ch = murmex::cohere;

std::string golden(const std::string & name);
const std::vector<float> & speech();

using murmex_test::Model;
using murmex_test::Session;

Model load(const std::string & path);
// The committed small model written to `path` with another front-end padding; false when not written. The
// model predates the converter's "constant" (the extractor's) and says "reflect".
bool write_with_pad_mode(const std::string & path, const char * pad_mode);
// Two compute threads: the machines that run the suite are shared.
Session open_session(murmex_model * m, int kv_type, int n_ctx);

inline ch::CohereSession & inner(const Session & s) {
    return *static_cast<ch::CohereSession *>(s.get());
}
inline const ch::CohereModel & inner(const Model & m) {
    return *static_cast<const ch::CohereModel *>(m.get());
}
inline ch::HParams & hparams(const Model & m) {
    return const_cast<ch::HParams &>(inner(m).hparams);
}

murmex_status run(const Session & s, const std::vector<float> & audio, const char * language = nullptr);

// The reference outputs, with their data.
struct Reference : test_support::GoldenFile {
    Reference();
};

const Reference & reference();

using test_support::relative_error;

} // namespace cohere_test
