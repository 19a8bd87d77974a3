#pragma once

// What the Canary-Qwen tests share: model files written from a SmallModel, the committed goldens,
// espeak-ng speech, and models and sessions that free themselves.

#include "arch/canary_qwen/model.h"
#include "model_handles.h"
#include "small_model.h"
#include "support/golden_file.h"

#include <ggml.h>
#include <gguf.h>

#include <memory>
#include <string>
#include <vector>

namespace canary_qwen_test {

namespace cq = murmex::canary_qwen;

std::string golden(const std::string & name);
// The speech of the quick-fox sentence, 16 kHz mono.
const std::vector<float> & speech();

using murmex_test::Model;
using murmex_test::Session;

// A model file that lives as long as the object.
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
// Two compute threads by default: the machines that run the suite are shared.
Session open_session(murmex_model * m, int kv_type = 1, int n_ctx = 0, int threads = 2);
murmex_status run(const Session & s, const std::vector<float> & audio);

inline cq::CanaryQwenSession & inner(const Session & s) {
    return *static_cast<cq::CanaryQwenSession *>(s.get());
}
inline const cq::CanaryQwenModel & inner(const Model & m) {
    return *static_cast<const cq::CanaryQwenModel *>(m.get());
}

using Golden = test_support::GoldenFile;

// Runs the current test again in a fresh process of this executable with `env` ("NAME=value") added, for
// switches the library reads once per process; the exit status of that run (0 when its test passed).
// Inside that run, in_fresh_process() is true.
int rerun_in_fresh_process(const std::vector<std::string> & env);
bool in_fresh_process();

// Largest difference over the largest reference magnitude.
double relative_error(const float * ours, const float * ref, size_t n);
double relative_error(const std::vector<float> & ours, const std::vector<float> & ref);

} // namespace canary_qwen_test
