#pragma once

// Shared pieces of the Parakeet tests: temporary model files, loading through the public entry and a
// view of the loaded model's internals.

#include "../log_capture.h"
#include "../temp_dir.h"
#include "arch/parakeet/model.h"
#include "fixture_model.h"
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

// 16-bit PCM mono WAV with a plain 44-byte header, as sox writes it.
inline std::vector<float> read_pcm16_wav(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
            const size_t n = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
            out.resize(n);
            for (size_t i = 0; i < n; ++i) {
                int16_t v = 0;
                std::memcpy(&v, bytes.data() + pos + 8 + 2 * i, 2);
                out[i] = static_cast<float>(v) / 32768.0f;
            }
            break;
        }
        pos += 8 + size + (size & 1);
    }
    return out;
}

inline const murmex::parakeet::ParakeetModel & internals(const ModelPtr & m) {
    return *static_cast<const murmex::parakeet::ParakeetModel *>(m.get());
}

} // namespace parakeet_test
