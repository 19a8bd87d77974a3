#pragma once

// A GigaAM model file of small geometry with seeded random weights, written by the test GGUF writer.
// Each field can be changed before writing, to make the faults the loader must refuse.

#include <ggml.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace gigaam_test {

struct SmallModel {
    std::string head_kind = "rnnt";
    int layers = 2;
    int d_model = 32;
    int heads = 4;
    int d_ff = 64;
    int conv_kernel = 5;
    int subs_kernel = 5;
    int mels = 16;
    int feat_in = 16;
    int pred_hidden = 16;
    int pred_layers = 1;
    int joint_hidden = 16;
    int classes = 13; // twelve characters and the blank
    int n_fft = 64;
    int win_length = 48;
    int hop = 16;
    std::string variant;
    ggml_type matrix_type = GGML_TYPE_F32;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<float>> values;
    // Runs on the writer after every key and tensor was added (to overwrite or remove keys).
    std::function<void(test_support::GgufWriter &)> edit;
    std::vector<std::string> omit;

    bool write(const std::string & path, std::string & why) const;
};

// The twelve characters of the test vocabulary: " abcdefghijk".
std::vector<std::string> pieces();

} // namespace gigaam_test

#include "murmex.h"

#include <gguf.h>

namespace gigaam_test {

// A model file loaded through the library with one session on the CPU.
struct Loaded {
    explicit Loaded(const std::string & path, int n_threads = 1);
    ~Loaded();
    Loaded(const Loaded &) = delete;
    Loaded & operator=(const Loaded &) = delete;
    murmex_model * model = nullptr;
    murmex_session * session = nullptr;
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
};

// Writes the small model to a temporary file and loads it; the file is removed again.
murmex_status load_small(const SmallModel & spec, murmex_model ** out);

// A golden file of the folder (the package's single-run outputs by default): arrays by name, strings and
// floats by key.
struct Golden {
    explicit Golden(const char * file = "reference.gguf");
    ~Golden();
    Golden(const Golden &) = delete;
    Golden & operator=(const Golden &) = delete;
    std::vector<float> floats(const char * name) const;
    std::vector<int32_t> ints(const char * name) const;
    std::string text(const char * key) const;
    float number(const char * key) const;
    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
};

std::string golden_path(const char * file);

// Largest |a - b| relative to the largest |b|.
double relative_error(const std::vector<float> & a, const std::vector<float> & b);

// Every log line while alive.
class LogLines {
public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines &) = delete;
    LogLines & operator=(const LogLines &) = delete;
    bool contains(const std::string & part) const;
    std::vector<std::string> lines;
};

} // namespace gigaam_test
