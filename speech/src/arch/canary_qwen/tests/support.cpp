/*
 * Supports the tests with input data, short-lived model files, thin wrappers around loading and
 * running, and an error measure. The recording is decoded once and shared by all callers in the
 * process. A ModelFile writes its file when constructed and deletes it when destroyed, so it has
 * to live until the model is loaded. For switches read once per process, a test calls
 * rerun_in_fresh_process(), and in the child in_fresh_process() sends it on to the real body.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char ** environ;

namespace canary_qwen_test {

std::string golden(const std::string & name) {
    return std::string(CANARY_QWEN_TEST_DIR) + "/golden/" + name;
}

const std::vector<float> & speech() {
    // The file is 16-bit mono PCM: walk the chunks to "data".
    static const std::vector<float> samples = [] {
        std::ifstream in(CANARY_QWEN_SPEECH_WAV, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> out;
        // The chunks start after the 12 bytes of "RIFF", the file size and "WAVE". If the file
        // cannot be read or holds no data chunk, the result is empty.
        size_t at = 12;
        while (at + 8 <= bytes.size()) {
            uint32_t size = 0;
            std::memcpy(&size, &bytes[at + 4], sizeof size);
            if (std::memcmp(&bytes[at], "data", 4) == 0) {
                // A chunk size larger than the rest of the file is cut to the bytes that are
                // really there.
                const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
                out.resize(n);
                for (size_t i = 0; i < n; ++i) {
                    int16_t v = 0;
                    std::memcpy(&v, &bytes[at + 8 + 2 * i], sizeof v);
                    out[i] = static_cast<float>(v) / 32768.0f;
                }
                break;
            }
            // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
            at += 8 + size + (size & 1u);
        }
        return out;
    }();
    return samples;
}

ModelFile::ModelFile(const SmallModel & m) {
    static std::atomic<int> next{0};
    // The process id and the counter keep names apart between parallel test processes and within
    // one.
    const std::string name = "canary_qwen_" + std::to_string(getpid()) + "_" + std::to_string(next++) + ".gguf";
    path_ = (std::filesystem::path(::testing::TempDir()) / name).string();
    std::string why;
    EXPECT_TRUE(m.write(path_, why)) << why;
}

ModelFile::~ModelFile() {
    std::error_code ignored;
    // The error_code overload does not throw, which matters in a destructor.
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

Session open_session(murmex_model * m, int kv_type, int n_ctx, int threads) {
    return murmex_test::open_session(m, kv_type, n_ctx, threads);
}

murmex_status run(const Session & s, const std::vector<float> & audio) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    return murmex_run(s.get(), audio.data(), static_cast<int>(audio.size()), &params);
}

bool in_fresh_process() {
    return std::getenv("CANARY_QWEN_FRESH_PROCESS") != nullptr;
}

// Must be called from a running test, whose name becomes the filter. Returns the child's exit
// code, or -1 if it could not be started or was killed by a signal.
int rerun_in_fresh_process(const std::vector<std::string> & env) {
    const ::testing::TestInfo * test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = "--gtest_filter=";
    filter.append(test->test_suite_name()).append(".").append(test->name());
    // The new settings go before the inherited ones, so a getenv that takes the first match sees
    // them.
    std::vector<std::string> vars = env;
    vars.emplace_back("CANARY_QWEN_FRESH_PROCESS=1");
    for (char ** e = environ; *e != nullptr; ++e) {
        vars.emplace_back(*e);
    }
    // Pointers are taken only once vars is complete, because growing it could move the strings.
    std::vector<char *> envp;
    for (std::string & v : vars) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char * argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Largest absolute difference divided by the largest reference magnitude. No elements gives
// infinity, so an empty comparison fails any limit.
double relative_error(const float * ours, const float * ref, size_t n) {
    double diff = 0.0;
    double scale = 0.0;
    for (size_t i = 0; i < n; ++i) {
        diff = std::max(diff, std::fabs(static_cast<double>(ours[i]) - ref[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(ref[i])));
    }
    return n == 0 ? INFINITY : diff / std::max(scale, 1e-30);
}

double relative_error(const std::vector<float> & ours, const std::vector<float> & ref) {
    return ours.size() != ref.size() ? INFINITY : relative_error(ours.data(), ref.data(), ref.size());
}

} // namespace canary_qwen_test
