#pragma once

// An ECAPA-TDNN model file of small geometry with seeded random weights, written by the test GGUF writer.
// Fields can be changed before writing, to make the faults the loader must refuse or to fix the answer.

#include <ggml.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace ecapa_test {

struct SmallModel {
    int n_mels = 24;
    int channels[5] = {32, 32, 32, 32, 96};
    int kernels[5] = {5, 3, 3, 3, 1};
    int dilations[5] = {1, 2, 3, 4, 1};
    int attention = 16;
    int se = 8;
    int embedding = 16;
    int hidden = 24;
    std::vector<std::string> codes = {"en", "de", "fr", "es", "zh"};
    std::vector<std::string> names = {"English", "German", "French", "Spanish", "Chinese"};
    std::vector<std::string> aliases = {"eng=en", "cmn=zh"};
    int out_labels = 0; // rows of cls.out; 0: one per code
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32; // the Res2Net branches
    ggml_type block0_type = GGML_TYPE_F32;
    // Added to cls.out.bias of that label (an index into `codes`): a large value fixes the answer.
    int favoured_label = -1;
    float favour = 0.0f;
    // Runs on the writer after every key and tensor was added (to overwrite entries).
    std::function<void(test_support::GgufWriter &)> edit;
    std::vector<std::string> omit_keys;

    bool write(const std::string & path, std::string & why) const;
};

} // namespace ecapa_test
