#pragma once

// A Cohere model file of small geometry with seeded random weights, written by the test GGUF writer.
// Each field can be changed before writing, to make the faults the loader must refuse.

#include <ggml.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace cohere_test {

struct SmallModel {
    int d = 16;
    int enc_heads = 2;
    int enc_layers = 2;
    int enc_ff = 32;
    int kernel = 3;
    int channels = 4;
    int mels = 128;
    int factor = 8;
    int h = 16;
    int dec_heads = 2;
    int dec_layers = 2;
    int inner = 32;
    int max_len = 32;
    int vocab = 24;
    // With a vocabulary the file loads as a model: the ten prompt pieces, "<|de|>", the end token (id
    // `eos`, -1 for none) and fillers up to `vocab` pieces.
    bool with_tokenizer = false;
    int eos = 11;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type embed_type = GGML_TYPE_F32;
    // Runs on the writer after every key and tensor was added (to overwrite or remove keys).
    std::function<void(test_support::GgufWriter &)> edit;
    std::vector<std::string> omit; // tensors left out of the file
    std::string reshaped;          // a tensor written with `reshaped_ne` in place of its shape
    std::vector<int64_t> reshaped_ne;

    void fill(test_support::GgufWriter & w) const;
    bool write(const std::string & path, std::string & why) const;
};

} // namespace cohere_test
