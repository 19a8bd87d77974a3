#pragma once

// A Moonshine model file of small geometry with seeded random weights, written by the test GGUF writer.
// Each field can be changed before writing, to make the faults the loader must refuse.

#include <ggml.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace moonshine_test {

struct SmallModel {
    int d = 16;
    int heads = 2;
    int enc_layers = 1;
    int dec_layers = 1;
    int enc_ffn = 32;
    int dec_ffn = 16;
    int vocab = 40;
    int max_positions = 16;
    int eos = 2;
    float final_norm = 1.0f; // 0 makes every logit 0, so the decoder always picks token 0
    std::vector<int32_t> channels = {16, 32, 16};
    std::vector<int32_t> kernels = {5, 3, 3};
    std::vector<int32_t> strides = {4, 2, 2};
    ggml_type matrix_type = GGML_TYPE_F32;
    // Runs on the writer after every key and tensor was added (to overwrite or add entries).
    std::function<void(test_support::GgufWriter &)> edit;
    // Tensors left out of the file.
    std::vector<std::string> omit;
    // A shape to write in place of the proper one, by tensor name.
    std::string reshaped;
    std::vector<int64_t> reshaped_ne;

    bool write(const std::string & path, std::string & why) const;
};

// Samples the small model's stem turns into `frames` encoder frames.
int samples_for_frames(const SmallModel & m, int frames);

} // namespace moonshine_test
