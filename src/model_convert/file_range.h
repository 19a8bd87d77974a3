#pragma once
// A byte range of an open file: a checkpoint inside an archive is a range of the archive, so tensors are
// read where they lie instead of being copied out first. Ranges of one file share its reader.

#include "model_convert/file_reader.h"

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
    // `label` names the range in errors; the path by default.
    static std::expected<FileRange, std::string> open(const std::filesystem::path & path,
                                                      std::string label = {});
    // The whole of an open descriptor, which the range then owns (closed on failure too).
    static std::expected<FileRange, std::string> adopt(int fd, std::string label);

    uint64_t size() const { return size_; }
    const std::string & label() const { return *label_; }
    // The sub-range [offset, offset + size); fails when it reaches past this range.
    std::expected<FileRange, std::string> sub(uint64_t offset, uint64_t size) const;
    std::expected<void, std::string> read(uint64_t offset, std::span<std::byte> out) const;
    std::expected<std::vector<std::byte>, std::string> read_all(uint64_t limit) const;

private:
    FileRange(std::shared_ptr<const FileReader> reader, std::shared_ptr<const std::string> label,
              uint64_t base, uint64_t size)
        : reader_(std::move(reader)), label_(std::move(label)), base_(base), size_(size) {}

    std::shared_ptr<const FileReader> reader_;
    std::shared_ptr<const std::string> label_;
    uint64_t base_ = 0;
    uint64_t size_ = 0;
};

} // namespace sonvera::model_convert
