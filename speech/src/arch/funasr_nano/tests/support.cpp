/*
 * Gives the tests temporary model files and thin helpers to load them, open sessions and run
 * audio. A ModelFile writes its SmallModel when constructed and deletes the file when destroyed,
 * so it must outlive the load that reads its path. Reference data is opened on first use and then
 * shared by the whole process.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace funasr_nano_test {

std::string golden(const std::string & name) {
    return std::string(FUNASR_NANO_TEST_DIR) + "/golden/" + name;
}

ModelFile::ModelFile(const SmallModel & m) {
    // The pid separates test processes running side by side, the counter the files within one
    // process.
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::path(::testing::TempDir()) /
             ("funasr_nano_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".gguf"))
                .string();
    std::string why;
    // A failed write marks the test as failed but does not stop it.
    EXPECT_TRUE(m.write(path_, why)) << why;
}

ModelFile::~ModelFile() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

Model load(const std::string & path, murmex_status * status) {
    return murmex_test::load_model(path, status);
}

murmex_status load_status(const SmallModel & m) {
    const ModelFile file(m);
    murmex_status s = MURMEX_STATUS_OK;
    load(file.path(), &s);
    return s;
}

Session open_session(murmex_model * m, int kv_type, int n_ctx) {
    return murmex_test::open_session(m, kv_type, n_ctx, 2);
}

murmex_run_params run_params(const char * language, int itn) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.language = language;
    params.itn = itn;
    return params;
}

murmex_status run(const Session & s, const std::vector<float> & audio, const murmex_run_params * params) {
    const murmex_run_params fallback = run_params();
    return murmex_run(s.get(), audio.data(), static_cast<int>(audio.size()),
                      params != nullptr ? params : &fallback);
}

Reference::Reference() : GoldenFile(golden("funasr_nano_reference.gguf")) {}

const Reference & reference() {
    static const Reference r;
    return r;
}

const std::vector<float> & speech() {
    static const std::vector<float> samples = reference().floats("speech.samples");
    return samples;
}

} // namespace funasr_nano_test
