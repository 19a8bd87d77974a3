#pragma once

// A FunASR-Nano model file of small geometry with seeded random weights, written by the test GGUF writer.
// Each field can be changed before writing, to make the faults the loader must refuse.

#include <ggml.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace funasr_nano_test {

struct SmallModel {
    int mels = 4;
    int lfr_m = 2;
    int d = 8;
    int enc_heads = 2;
    int enc_ff = 16;
    int kernel = 3;
    int n_blocks = 2;
    int tp_blocks = 1;
    int ad_blocks = 1;
    int pre_ffn = 12;
    int block_ffn = 4;
    int ad_heads = 2;
    int h = 16;
    int dec_layers = 1;
    int dec_heads = 2;
    int kv_heads = 1;
    int head_dim = 8;
    int inter = 24;
    int max_positions = 4096;
    int eos = 0;
    // 0 makes every logit 0: the argmax is then always token 0.
    float output_norm = 1.0f;
    ggml_type matrix_type = GGML_TYPE_F32;
    std::vector<std::string> omit_pieces; // chat pieces left out (renamed)
    // Runs on the writer after every key and tensor was added (to overwrite keys).
    std::function<void(test_support::GgufWriter &)> edit;
    std::vector<std::string> omit;  // tensors left out of the file
    std::vector<std::string> extra; // more tensors of one float
    std::string retyped;            // a tensor written as `retyped_as`
    ggml_type retyped_as = GGML_TYPE_F16;
    std::string reshaped; // a tensor written with `reshaped_as`
    std::vector<int64_t> reshaped_as;

    // The 256 byte pieces, the chat pieces and one merged pair: every text encodes.
    std::vector<std::string> pieces() const;
    int vocab() const { return static_cast<int>(pieces().size()); }
    void fill(test_support::GgufWriter & w) const;
    bool write(const std::string & path, std::string & why) const;
};

} // namespace funasr_nano_test
