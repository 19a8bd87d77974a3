#pragma once

// Read access to a converted model file through ggml's own GGUF reader, for the tests.

#include <filesystem>
#include <string>
#include <vector>

#include <ggml.h>
#include <gguf.h>

namespace model_tests {

// The folder where scripts/fetch-models leaves every converted file.
std::filesystem::path converted_models_dir();

class GgufFile {
public:
    // Opens `path`; with `load_data` the tensor payloads are read into memory too.
    GgufFile(const std::filesystem::path & path, bool load_data);
    ~GgufFile();
    GgufFile(const GgufFile &) = delete;
    GgufFile & operator=(const GgufFile &) = delete;

    bool ok() const { return gguf_ != nullptr; }
    gguf_context * gguf() const { return gguf_; }

    // Each accessor fails the running test (and returns a neutral value) when the key is absent or of
    // another type than the one the loader requires.
    uint32_t u32(const char * key) const;
    float f32(const char * key) const;
    bool boolean(const char * key) const;
    std::string string(const char * key) const;
    std::vector<int64_t> int_array(const char * key, gguf_type element) const;
    std::vector<std::string> string_array(const char * key) const;
    // u32 or i32, as the tokenizer's id keys allow.
    int64_t integer(const char * key) const;

    // The tensor's data as floats, decoded by ggml's type traits; empty when the tensor is absent.
    std::vector<float> tensor_values(const char * name) const;

private:
    int64_t key_of(const char * key, gguf_type type) const;

    gguf_context * gguf_ = nullptr;
    ggml_context * ctx_ = nullptr;
};

} // namespace model_tests
