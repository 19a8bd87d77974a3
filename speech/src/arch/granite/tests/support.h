#pragma once

// What the Granite Speech tests share: the converted reference model and its outputs, the espeak-ng
// speech it was run on, copies of the model file with edits, and models and sessions that free
// themselves.

#include "arch/granite/model.h"
#include "model_handles.h"
#include "support/golden_file.h"

#include <ggml.h>
#include <gguf.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace granite_test {

namespace gr = murmex::granite;

std::string golden(const std::string & name);
// The speech the reference ran on: the first "samples" samples of the test recording.
const std::vector<float> & speech();
std::vector<float> speech_prefix(size_t n);

using murmex_test::Model;
using murmex_test::Session;

murmex_status load(const std::string & path, Model & out);
Model load(const std::string & path);
// Two compute threads: the machines that run the suite are shared.
Session open_session(murmex_model * m, int n_ctx = 0, int kv_type = 1);

inline gr::GraniteSession & inner(const Session & s) {
    return *static_cast<gr::GraniteSession *>(s.get());
}
inline gr::GraniteModel & inner(const Model & m) {
    return *static_cast<gr::GraniteModel *>(m.get());
}

// A copy of the reference model file with `edit` applied to its keys and tensors, under the test's
// temporary folder; tensors named in `omit` are left out. Empty on failure.
using Edit = std::function<void(gguf_context * kv, ggml_context * tensors)>;
std::string edited_model(const std::string & name, const Edit & edit,
                         const std::vector<std::string> & omit = {});
// Every value of a tensor of the copy set to `value`.
void fill_tensor(ggml_context * tensors, const char * name, float value);

murmex_run_params run_params();

// The reference outputs.
struct Reference : test_support::GoldenFile {
    Reference();
    int32_t samples() const { return i32("samples", 0); }
};

const Reference & reference();

using test_support::relative_error;
// Largest absolute difference.
double absolute_error(const std::vector<float> & ours, const std::vector<float> & ref);

} // namespace granite_test
