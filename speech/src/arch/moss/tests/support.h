#pragma once

// What the MOSS tests share: the converted reference model and its outputs, the espeak-ng speech cut into
// the reference's four inputs, copies of the model file with faults written in, and models and sessions
// that free themselves.

#include "arch/moss/model.h"
#include "model_handles.h"
#include "support/golden_file.h"

#include <ggml.h>
#include <gguf.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace moss_test {

namespace ms = murmex::moss;

std::string golden(const std::string & name);
// 1 sample, 2 s, 2 s + 1 sample and 5 s, as the reference writer cuts them.
const std::vector<std::vector<float>> & inputs();

using murmex_test::Model;
using murmex_test::Session;

Model load(const std::string & path, murmex_status * status = nullptr);
// Two compute threads: the machines that run the suite are shared.
Session open_session(murmex_model * m, int kv_type = 1, int n_ctx = 0);

inline ms::MossSession & inner(const Session & s) {
    return *static_cast<ms::MossSession *>(s.get());
}
inline const ms::MossModel & inner(const Model & m) {
    return *static_cast<const ms::MossModel *>(m.get());
}

murmex_run_params default_params();
murmex_status run(const Session & s, const std::vector<float> & audio, const murmex_run_params & params);
murmex_status run(const Session & s, const std::vector<float> & audio);

// The reference model file rewritten: `keys` edits its metadata; tensors named in `omit` are left out and
// those in `reshape` written with the given shape (zero filled).
struct FileEdit {
    std::function<void(gguf_context *)> keys;
    std::vector<std::string> omit;
    std::vector<std::pair<std::string, std::vector<int64_t>>> reshape;
};

class EditedFile {
public:
    explicit EditedFile(const FileEdit & edit);
    ~EditedFile();
    EditedFile(const EditedFile &) = delete;
    EditedFile & operator=(const EditedFile &) = delete;
    const std::string & path() const { return path_; }

private:
    std::string path_;
};

murmex_status load_status(const FileEdit & edit);

struct Reference : test_support::GoldenFile {
    Reference();
};

const Reference & reference();

using test_support::relative_error;

// The prompt through the decoder (cleared cache) in chunks of `chunk`, on the given audio embeddings.
std::vector<float> prefill_logits(const Session & s, const Model & m, const std::vector<int32_t> & prompt,
                                  const std::vector<int32_t> & positions, const std::vector<float> & audio, int chunk);

} // namespace moss_test
