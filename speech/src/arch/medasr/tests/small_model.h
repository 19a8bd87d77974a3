#pragma once

// A MedASR model file of small geometry with seeded random weights, written by the test GGUF writer.
// Each field can be changed before writing, to make the faults the loader must refuse.

#include <ggml.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace medasr_test {

struct SmallModel {
    int layers = 2;
    int hidden = 32;
    int heads = 4;
    int intermediate = 64;
    int conv_kernel = 4;
    int sub_kernel = 3;
    int sub_channels = 16;
    int mels = 16;
    int vocab = 32;
    int blank = 0;
    int n_fft = 512;
    int win_length = 400;
    int hop = 160;
    int max_pos_emb = 5000;
    std::string variant;
    ggml_type matrix_type = GGML_TYPE_F32;
    // Storage type by tensor name, in place of the default.
    std::map<std::string, ggml_type> types;
    // Values by tensor name, in place of random ones.
    std::map<std::string, std::vector<float>> values;
    // Runs on the writer after every key and tensor was added (to overwrite or remove keys).
    std::function<void(test_support::GgufWriter &)> edit;
    std::vector<std::string> omit;

    bool write(const std::string & path, std::string & why) const;
};

} // namespace medasr_test
