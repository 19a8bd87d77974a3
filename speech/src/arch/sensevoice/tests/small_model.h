#pragma once

// A SenseVoice model file of small geometry with seeded random weights, written by the test GGUF writer.
// Fields can be changed before writing, to make the faults the loader must refuse.

#include <ggml.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace sensevoice_test {

struct SmallModel {
    int num_mels = 8;
    int lfr_m = 7;
    int lfr_n = 6;
    int d_input = 56;
    int d = 32;
    int heads = 4;
    int ff = 64;
    int kernel = 5;
    int n_blocks = 3;
    int tp_blocks = 2;
    int win = 400;
    int hop = 160;
    ggml_type matrix_type = GGML_TYPE_F32;
    // Runs on the writer after every key and tensor was added (to overwrite entries).
    std::function<void(test_support::GgufWriter &)> edit;
    // Keys left out of the file.
    std::vector<std::string> omit_keys;

    // Pieces: blank, unk, the tags as control tokens, then word pieces.
    static std::vector<std::string> pieces();
    bool write(const std::string & path, std::string & why) const;
};

} // namespace sensevoice_test
