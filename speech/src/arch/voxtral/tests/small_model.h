#pragma once

// A Voxtral model file of the released window geometry (30 s windows of 3000 frames, 1500 positions,
// 375 audio tokens) with tiny widths and seeded random weights, written by the test GGUF writer. Each
// field can be changed before writing, to make the faults the loader must refuse.

#include <ggml.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace voxtral_test {

struct SmallModel {
    int d = 8;
    int enc_heads = 2;
    int enc_layers = 1;
    int ffn = 16;
    int mels = 8;
    int positions = 1500;
    int downsample = 4;
    int h = 16;
    int dec_layers = 2;
    int heads = 2;
    int kv_heads = 1;
    int head_dim = 8;
    int inter = 24;
    int max_pos = 4096;
    int nb_max_frames = 3000; // 0 leaves the key out
    int eos = 2;
    bool zero_head = false;
    ggml_type gate_type = GGML_TYPE_F32;
    ggml_type up_type = GGML_TYPE_F32;
    // Runs on the writer after every key and tensor was added (to overwrite or remove keys).
    std::function<void(test_support::GgufWriter &)> edit;
    std::vector<std::string> omit; // tensors left out of the file

    int vocab() const;
    void fill(test_support::GgufWriter & w) const;
    bool write(const std::string & path, std::string & why) const;
};

// A fresh path in the temporary directory for `name`.
std::string temp_path(const std::string & name);

} // namespace voxtral_test
