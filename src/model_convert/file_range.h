#pragma once
// A byte range of an open file, read with pread: a checkpoint inside an archive is a range of the archive,
// so tensors are read where they lie instead of being copied out first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sonvera::model_convert {

class FileRange {
public:
    static std::expected<FileRange, std::string> open(const std::filesystem::path & path);
    // Takes ownership of an open descriptor (an unnamed temporary file, for instance).
    static std::expected<FileRange, std::string> adopt(int fd, std::string label);

    uint64_t size() const { return size_; }
    const std::string & label() const { return descriptor_->label; }
    // The sub-range [offset, offset + size); fails when it reaches past this range.
    std::expected<FileRange, std::string> sub(uint64_t offset, uint64_t size) const;
    std::expected<void, std::string> read(uint64_t offset, std::span<std::byte> out) const;
    std::expected<std::vector<std::byte>, std::string> read_all(uint64_t limit) const;

private:
    struct Descriptor {
        int fd = -1;
        std::string label;
        Descriptor(int fd, std::string label) : fd(fd), label(std::move(label)) {}
        Descriptor(const Descriptor &) = delete;
        Descriptor & operator=(const Descriptor &) = delete;
        ~Descriptor();
    };
    FileRange(std::shared_ptr<const Descriptor> descriptor, uint64_t base, uint64_t size)
        : descriptor_(std::move(descriptor)), base_(base), size_(size) {}

    std::shared_ptr<const Descriptor> descriptor_;
    uint64_t base_ = 0;
    uint64_t size_ = 0;
};

} // namespace sonvera::model_convert
