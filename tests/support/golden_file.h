#pragma once

// A committed golden file read whole: its arrays by name, its integer and string keys. What is absent (or
// stored in another type) reads as empty, so a test reports the missing entry rather than crashing.

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class GoldenFile {
public:
    explicit GoldenFile(const std::string & path);
    ~GoldenFile();
    GoldenFile(const GoldenFile &) = delete;
    GoldenFile & operator=(const GoldenFile &) = delete;

    bool ok() const { return gguf_ != nullptr; }
    std::vector<float> floats(const std::string & name) const;
    std::vector<int32_t> ints(const std::string & name) const;
    // `missing` when the key is absent.
    int32_t i32(const std::string & key, int32_t missing = -1) const;
    std::string text(const std::string & key) const;

private:
    gguf_context * gguf_ = nullptr;
    ggml_context * ctx_ = nullptr;
};

// Largest difference relative to the largest reference magnitude; infinite for a size mismatch or an
// empty reference.
double relative_error(const std::vector<float> & ours, const std::vector<float> & ref);

} // namespace test_support
