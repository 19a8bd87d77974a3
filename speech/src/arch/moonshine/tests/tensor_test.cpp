// Encoder output and first-step logits of the trained Moonshine tiny and base models on espeak-ng speech,
// against onnxruntime's tensors of the original files and against the converted weights run in float64
// numpy. Tensor dumps are switched on once per process: each dumping run happens in a forked child of
// this executable, whose own process never runs a model.

#include "loaded_model.h"
#include "model_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace moonshine_test {
namespace {

const std::string test_dir = MOONSHINE_TEST_DIR;
const std::string numpy_tensors_script = MOONSHINE_NUMPY_TENSORS;

std::vector<float> read_f32(const std::string & path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<size_t>(in.tellg());
    std::vector<float> values(size / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

// Runs one transcription in a child process with tensor dumps switched on (the switch is read once per
// process), leaving the dumps in `folder`.
bool dump_one_run(const std::string & model_path, const std::vector<float> & speech,
                  const std::string & folder) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("MURMEX_DUMP_DIR", folder.c_str(), 1);
        LoadedModel m;
        murmex_status status = m.open(model_path);
        if (status == MURMEX_STATUS_OK) {
            m.transcribe(speech, status);
        }
        _exit(status == MURMEX_STATUS_OK ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Tensors : public ::testing::TestWithParam<const char *> {};

// Encoder output and first-step logits against onnxruntime's. The original graphs quantise activations
// to 8 bits on the fly before every matrix product, ours compute in f32 on the same dequantised weights,
// so small differences are expected: the bounds below are what that quantisation leaves.
TEST_P(Tensors, EncoderOutputAndFirstLogitsMatchTheReference) {
    const std::string size = GetParam();
    std::string why;
    const std::string path = cached_model("moonshine-" + size + "-F32.gguf", why);
    ASSERT_FALSE(path.empty()) << why;
    const nlohmann::json golden = read_json(test_dir + "/golden/" + size + "_tensors.json");
    const std::vector<float> speech = speak(golden["sentence"].get<std::string>(), why);
    ASSERT_FALSE(speech.empty()) << why;
    char folder[] = "/tmp/moonshine-dump-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ASSERT_TRUE(dump_one_run(path, speech, folder));

    const int frames = golden["frames"], d = golden["d"], stride = golden["frame_stride"];
    const std::vector<float> encoder = read_f32(std::string(folder) + "/enc.final.f32");
    const std::vector<float> expected =
        read_f32(test_dir + "/golden/" + golden["encoder_file"].get<std::string>());
    ASSERT_EQ(encoder.size(), static_cast<size_t>(frames) * static_cast<size_t>(d));
    double sum_sq = 0.0, sum_ref_sq = 0.0, max_abs = 0.0;
    size_t k = 0;
    for (int t = 0; t < frames; t += stride) {
        for (int j = 0; j < d; ++j, ++k) {
            ASSERT_LT(k, expected.size());
            const double diff =
                encoder[static_cast<size_t>(t) * static_cast<size_t>(d) + static_cast<size_t>(j)] -
                expected[k];
            sum_sq += diff * diff;
            sum_ref_sq += static_cast<double>(expected[k]) * expected[k];
            max_abs = std::max(max_abs, std::fabs(diff));
        }
    }
    ASSERT_EQ(k, expected.size());
    const double relative_rms = std::sqrt(sum_sq / sum_ref_sq);
    std::printf("%s encoder: relative RMS difference %.4f, largest difference %.4f\n", size.c_str(),
                relative_rms, max_abs);
    EXPECT_LT(relative_rms, 0.08);

    const std::vector<float> logits = read_f32(std::string(folder) + "/dec.logits_raw.f32");
    ASSERT_GT(logits.size(), 1000u);
    const auto & top = golden["top_logits"];
    double max_logit_diff = 0.0, logit_sq = 0.0, logit_ref_sq = 0.0;
    for (const auto & entry : top) {
        const int id = entry[0];
        const double value = entry[1];
        const double diff = logits[static_cast<size_t>(id)] - value;
        max_logit_diff = std::max(max_logit_diff, std::fabs(diff));
        logit_sq += diff * diff;
        logit_ref_sq += value * value;
    }
    const double top_value = top[0][1];
    const double logit_relative_rms = std::sqrt(logit_sq / logit_ref_sq);
    const auto best = std::max_element(logits.begin(), logits.end()) - logits.begin();
    std::printf(
        "%s first-step logits over onnxruntime's top %zu: relative RMS difference %.4f, largest difference "
        "%.4f (top logit %.2f)\n",
        size.c_str(), top.size(), logit_relative_rms, max_logit_diff, top_value);
    EXPECT_EQ(best, top[0][0].get<int>());
    EXPECT_LT(logit_relative_rms, 0.08);
    EXPECT_LT(max_logit_diff, 0.1 * top_value);
    std::filesystem::remove_all(folder);
}

std::vector<double> read_f64(const std::string & path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return {};
    }
    const auto size = static_cast<size_t>(in.tellg());
    std::vector<double> values(size / sizeof(double));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
    return values;
}

// Runs a program with a fixed argument list and no shell; true when it exits with status 0.
bool run_args(const std::vector<std::string> & args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string & a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Relative RMS difference and the largest difference of `got` against `expected`.
std::pair<double, double> compare(const std::vector<float> & got, const std::vector<double> & expected) {
    double sum_sq = 0.0, sum_ref_sq = 0.0, max_abs = 0.0;
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
        const double diff = got[i] - expected[i];
        sum_sq += diff * diff;
        sum_ref_sq += expected[i] * expected[i];
        max_abs = std::max(max_abs, std::fabs(diff));
    }
    return {std::sqrt(sum_sq / sum_ref_sq), max_abs};
}

// The same tensors against the converted weights run in float64 numpy (tools/models): no activation
// quantisation on either side, so only our f32 arithmetic differs and the bound is tight.
TEST_P(Tensors, EncoderOutputAndFirstLogitsMatchTheFloat64Network) {
    const std::string size = GetParam();
    std::string why;
    const std::string path = cached_model("moonshine-" + size + "-F32.gguf", why);
    ASSERT_FALSE(path.empty()) << why;
    const nlohmann::json golden = read_json(test_dir + "/golden/" + size + "_tensors.json");
    const std::vector<float> speech = speak(golden["sentence"].get<std::string>(), why);
    ASSERT_FALSE(speech.empty()) << why;
    char folder[] = "/tmp/moonshine-f64-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    ASSERT_TRUE(dump_one_run(path, speech, dir));
    {
        std::ofstream out(dir + "/speech.f32", std::ios::binary);
        out.write(reinterpret_cast<const char *>(speech.data()),
                  static_cast<std::streamsize>(speech.size() * sizeof(float)));
    }
    ASSERT_TRUE(run_args({"/usr/bin/python3", numpy_tensors_script, path, dir + "/speech.f32",
                          dir + "/numpy_encoder.f64", dir + "/numpy_logits.f64"}));

    const std::vector<float> encoder = read_f32(dir + "/enc.final.f32");
    const std::vector<double> numpy_encoder = read_f64(dir + "/numpy_encoder.f64");
    ASSERT_EQ(encoder.size(), numpy_encoder.size());
    const auto [encoder_rms, encoder_max] = compare(encoder, numpy_encoder);
    const std::vector<float> logits = read_f32(dir + "/dec.logits_raw.f32");
    const std::vector<double> numpy_logits = read_f64(dir + "/numpy_logits.f64");
    ASSERT_EQ(logits.size(), numpy_logits.size());
    const auto [logit_rms, logit_max] = compare(logits, numpy_logits);
    std::printf("%s against float64 numpy: encoder relative RMS %.3g (largest %.3g), first-step logits "
                "relative RMS %.3g (largest %.3g)\n",
                size.c_str(), encoder_rms, encoder_max, logit_rms, logit_max);
    EXPECT_LT(encoder_rms, 1e-5);
    EXPECT_LT(logit_rms, 1e-5);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Moonshine, Tensors, ::testing::Values("tiny", "base"));

} // namespace
} // namespace moonshine_test
