#pragma once

// A structure-aware mutator for GGUF model files: it parses the file, changes one key's value, one
// tensor's shape or type, or one count, and writes the file back, so most mutants get past the header
// and reach the family loader's own checks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace gguf_fuzz {

struct Value {
    uint32_t type = 0;                // GGUF value type
    std::vector<uint8_t> scalar;      // a number or bool, little-endian
    std::string text;                 // a string
    uint32_t element_type = 0;        // an array's element type
    std::vector<std::string> strings; // an array of strings
    std::vector<uint8_t> elements;    // an array of numbers, little-endian
    uint64_t count = 0;               // an array's element count as written
};

struct KeyValue {
    std::string key;
    Value value;
};

struct TensorInfo {
    std::string name;
    std::vector<uint64_t> ne;
    uint32_t type = 0;
    std::vector<uint8_t> data;          // this tensor's bytes
    std::optional<uint64_t> bad_offset; // written in place of the offset the layout gives
};

struct File {
    uint32_t version = 3;
    std::vector<KeyValue> kvs;
    std::vector<TensorInfo> tensors;
    // Counts written in the header; normally the sizes of the lists above.
    std::optional<uint64_t> written_tensor_count;
    std::optional<uint64_t> written_kv_count;
};

std::optional<File> parse(const uint8_t * bytes, size_t size);
std::vector<uint8_t> serialize(const File & file);

// Changes one thing in `file`: a key's value, a tensor's shape, type or offset, an array's length, a
// header count, or drops or duplicates an entry. Keys in `fixed` keep their values.
void mutate(File & file, std::mt19937_64 & random, const std::vector<std::string> & fixed);

} // namespace gguf_fuzz
