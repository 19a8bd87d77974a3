#pragma once

// A read-only file read at offsets, closed with its owner.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace sonvera::model_convert {

class FileReader {
public:
    static std::expected<FileReader, std::string> open(const std::filesystem::path & path);
    // Takes an open descriptor (closed on failure too); `name` stands for the path in messages.
    static std::expected<FileReader, std::string> adopt(int fd, std::filesystem::path name);
    FileReader(FileReader && other) noexcept;
    FileReader & operator=(FileReader && other) noexcept;
    FileReader(const FileReader &) = delete;
    FileReader & operator=(const FileReader &) = delete;
    ~FileReader();

    std::uint64_t size() const { return size_; }
    const std::filesystem::path & path() const { return path_; }
    // Exactly out.size() bytes from `offset`, or an error (a short file is one).
    std::expected<void, std::string> read_at(std::uint64_t offset, std::span<std::byte> out) const;

private:
    FileReader(int fd, std::uint64_t size, std::filesystem::path path);
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::filesystem::path path_;
};

// A whole small file (a config or a tokenizer) as text, refused when larger than `limit` bytes.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path & path,
                                                       std::uint64_t limit);

} // namespace sonvera::model_convert
