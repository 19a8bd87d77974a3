#pragma once

// A streaming Moonshine model file of small geometry with seeded random weights, written by the test GGUF
// writer. Each field can be changed before writing, to make the faults the loader must refuse.

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace moonshine_streaming_test {

struct SmallModel {
    int enc_d = 32;
    int enc_heads = 4;
    int enc_head_dim = 8;
    int enc_layers = 2;
    int enc_ffn = 64;
    std::vector<int32_t> windows = {4, 2, 3, 0};
    int frame_len = 80;
    int d = 64;
    int heads = 4;
    int dec_layers = 2;
    int dec_ffn = 64;
    int vocab = 64;
    int max_positions = 256;
    bool adapter_proj = true;
    ggml_type matrix_type = GGML_TYPE_F32;
    // Runs on the writer after every key and tensor was added (to overwrite, add or remove entries).
    std::function<void(test_support::GgufWriter &)> edit;
    // Tensors left out of the file.
    std::vector<std::string> omit;
    // A shape to write in place of the proper one, by tensor name.
    std::string reshaped;
    std::vector<int64_t> reshaped_ne;

    bool write(const std::string & path, std::string & why) const;
};

} // namespace moonshine_streaming_test
