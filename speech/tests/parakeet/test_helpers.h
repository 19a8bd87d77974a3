#pragma once

// Shared pieces of the Parakeet tests: temporary model files, loading through the public entry and a
// view of the loaded model's internals.

#include "../log_capture.h"
#include "../temp_dir.h"
#include "arch/parakeet/model.h"
#include "fixture_model.h"
#include "support/wav_file.h"
#include "murmex.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace parakeet_test {

struct ModelDeleter {
    void operator()(murmex_model * m) const { murmex_model_free(m); }
};
struct SessionDeleter {
    void operator()(murmex_session * s) const { murmex_session_free(s); }
};
using ModelPtr = std::unique_ptr<murmex_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<murmex_session, SessionDeleter>;

// Writes the fixture (after `edit` changed its keys) and loads it; the status lands in `status`.
inline ModelPtr load_fixture(const FixtureOptions & o, murmex_status & status,
                             const std::function<void(test_support::GgufWriter &)> & edit = {}) {
    murmex_test::TempDir dir;
    test_support::GgufWriter w;
    fill_fixture(w, o);
    if (edit) {
        edit(w);
    }
    const std::string path = dir.file("model.gguf");
    if (!w.write(path)) {
        status = MURMEX_STATUS_INVALID_ARGUMENT;
        return nullptr;
    }
    murmex_model * model = nullptr;
    status = murmex_model_load_file(path.c_str(), nullptr, &model);
    return ModelPtr(model);
}

// 16-bit PCM mono WAV, as sox writes it.
inline std::vector<float> read_pcm16_wav(const std::string & path) {
    return test_support::read_wav(path);
}

inline const murmex::parakeet::ParakeetModel & internals(const ModelPtr & m) {
    return *static_cast<const murmex::parakeet::ParakeetModel *>(m.get());
}

} // namespace parakeet_test
