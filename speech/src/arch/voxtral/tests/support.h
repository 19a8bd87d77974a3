#pragma once

// What the Voxtral tests share: the converted reference model and its outputs, the espeak-ng speech cut
// into the reference's four inputs, and models and sessions that free themselves.

#include "arch/voxtral/model.h"
#include "model_handles.h"
#include "support/golden_file.h"

#include <ggml.h>
#include <gguf.h>

#include <memory>
#include <string>
#include <vector>

namespace voxtral_test {

namespace vx = murmex::voxtral;

std::string golden(const std::string & name);
const std::vector<float> & speech();
// 1 sample, 2 s, 2 s + 1 sample and 7 s, as the reference writer cuts them.
const std::vector<std::vector<float>> & inputs();

using murmex_test::Model;
using murmex_test::Session;

Model load(const std::string & path, murmex_status * status = nullptr);
// Two compute threads: the machines that run the suite are shared.
Session open_session(murmex_model * m, int kv_type = 0, int n_ctx = 0);

inline vx::VoxtralSession & inner(const Session & s) {
    return *static_cast<vx::VoxtralSession *>(s.get());
}
inline const vx::VoxtralModel & inner(const Model & m) {
    return *static_cast<const vx::VoxtralModel *>(m.get());
}

murmex_run_params transcribe_params(const char * language = nullptr);
murmex_status run(const Session & s, const std::vector<float> & audio, const murmex_run_params & params);
murmex_status run(const Session & s, const std::vector<float> & audio, const char * language = nullptr);

struct Reference : test_support::GoldenFile {
    Reference();
};

const Reference & reference();

using test_support::relative_error;

// Features laid out [windows, bins, frames] (as the reference writers store them) in our front end's
// layout: each bin's frames of every window in one row.
std::vector<float> bin_major(const std::vector<float> & mel, size_t bins, size_t frames);

// The prompt through the decoder in chunks of `chunk` on the session's audio embeddings.
std::vector<float> prefill_logits(const Session & s, const Model & m, const vx::Prompt & prompt, int n_audio,
                                  int chunk);

} // namespace voxtral_test
