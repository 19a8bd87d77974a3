#pragma once

// What the equivalence tests compare a converted file with: the Python converter's output described by
// the fixture script (the file's SHA-256, its metadata keys in order, each tensor's type, sizes and data
// digest), and the same description read from our file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

struct TensorEntry {
    std::string name, type;
    std::vector<std::int64_t> ne;
    std::string sha256;
    friend bool operator==(const TensorEntry &, const TensorEntry &) = default;
};

struct Manifest {
    std::string sha256;
    std::vector<std::string> keys;
    std::vector<TensorEntry> tensors;
};

std::expected<Manifest, std::string> read_manifest(const std::filesystem::path & json_file);
std::expected<Manifest, std::string> describe_gguf(const std::filesystem::path & gguf_file);

#include <ostream>
inline void PrintTo(const TensorEntry & t, std::ostream * os) {
    *os << t.name << " " << t.type << " [";
    for (auto n : t.ne) {
        *os << n << " ";
    }
    *os << "] " << t.sha256;
}
