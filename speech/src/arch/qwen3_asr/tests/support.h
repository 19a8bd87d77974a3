#pragma once

// What the Qwen3-ASR tests share: model files written from a SmallModel, the converted reference model
// and its outputs, espeak-ng speech, and models and sessions that free themselves.

#include "arch/qwen3_asr/model.h"
#include "model_handles.h"
#include "small_model.h"
#include "support/golden_file.h"

#include <ggml.h>
#include <gguf.h>

#include <memory>
#include <string>
#include <vector>

namespace qwen3_asr_test {

namespace qa = murmex::qwen3_asr;

std::string golden(const std::string & name);
const std::vector<float> & speech();

using murmex_test::Model;
using murmex_test::Session;

// A model file written for the test's lifetime.
class ModelFile {
public:
    explicit ModelFile(const SmallModel & m);
    ~ModelFile();
    ModelFile(const ModelFile &) = delete;
    ModelFile & operator=(const ModelFile &) = delete;
    const std::string & path() const { return path_; }

private:
    std::string path_;
};

Model load(const std::string & path, murmex_status * status = nullptr);
murmex_status load_status(const SmallModel & m);
// Two compute threads: the machines that run the suite are shared.
Session open_session(murmex_model * m, int kv_type = 1, int n_ctx = 0);

inline qa::QwenAsrSession & inner(const Session & s) {
    return *static_cast<qa::QwenAsrSession *>(s.get());
}
inline const qa::QwenAsrModel & inner(const Model & m) {
    return *static_cast<const qa::QwenAsrModel *>(m.get());
}

murmex_status run(const Session & s, const std::vector<float> & audio, const char * language = nullptr);

// The reference outputs.
struct Reference : test_support::GoldenFile {
    Reference();
};

const Reference & reference();

using test_support::relative_error;

} // namespace qwen3_asr_test
