#pragma once

// What the FunASR-Nano tests share: model files written from a SmallModel, the converted reference model
// and its outputs, and models and sessions that free themselves.

#include "arch/funasr_nano/funasr_nano.h"
#include "model_handles.h"
#include "small_model.h"
#include "support/golden_file.h"

#include <ggml.h>
#include <gguf.h>

#include <memory>
#include <string>
#include <vector>

namespace funasr_nano_test {

namespace fn = murmex::funasr_nano;

std::string golden(const std::string & name);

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

inline fn::FunAsrNanoSession & inner(const Session & s) {
    return *static_cast<fn::FunAsrNanoSession *>(s.get());
}
inline const fn::FunAsrNanoModel & inner(const Model & m) {
    return *static_cast<const fn::FunAsrNanoModel *>(m.get());
}

murmex_run_params run_params(const char * language = nullptr, int itn = 0);
murmex_status run(const Session & s, const std::vector<float> & audio,
                  const murmex_run_params * params = nullptr);

// The reference outputs.
struct Reference : test_support::GoldenFile {
    Reference();
};

const Reference & reference();
// The reference's speech samples.
const std::vector<float> & speech();

using test_support::relative_error;

} // namespace funasr_nano_test
