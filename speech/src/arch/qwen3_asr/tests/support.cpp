/*
 * Supplies the tests with models, audio, sessions and reference outputs. The speech samples and
 * the reference file are read on first use and kept for the whole process, while each small model
 * gets a file of its own that disappears with its ModelFile.
 */
#include "support.h"

#include "support/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace qwen3_asr_test {

std::string golden(const std::string & name) {
    return std::string(QWEN3_ASR_TEST_DIR) + "/golden/" + name;
}

namespace {

using test_support::read_wav;

} // namespace

const std::vector<float> & speech() {
    static const std::vector<float> samples = read_wav(QWEN3_ASR_SPEECH_WAV);
    return samples;
}

ModelFile::ModelFile(const SmallModel & m) {
    static std::atomic<int> counter{0};
    // Process id and counter keep names apart, both between test processes running side by side
    // and within one.
    path_ = (std::filesystem::path(::testing::TempDir()) /
             ("qwen3_asr_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".gguf"))
                .string();
    std::string why;
    EXPECT_TRUE(m.write(path_, why)) << why;
}

ModelFile::~ModelFile() {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(path_, ignored);
}

Model load(const std::string & path, murmex_status * status) {
    return murmex_test::load_model(path, status);
}

murmex_status load_status(const SmallModel & m) {
    const ModelFile file(m);
    murmex_status s = MURMEX_STATUS_OK;
    // The returned model is dropped at once; only the status matters.
    load(file.path(), &s);
    return s;
}

Session open_session(murmex_model * m, int kv_type, int n_ctx) {
    return murmex_test::open_session(m, kv_type, n_ctx, 2);
}

murmex_status run(const Session & s, const std::vector<float> & audio, const char * language) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.language = language;
    return murmex_run(s.get(), audio.data(), static_cast<int>(audio.size()), &params);
}

Reference::Reference() : GoldenFile(golden("qwen3_asr_reference.gguf")) {}

const Reference & reference() {
    static const Reference r;
    return r;
}

} // namespace qwen3_asr_test
