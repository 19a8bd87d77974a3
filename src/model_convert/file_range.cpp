/*
 * Gives bounded views of an open file. Opening or adopting a file makes a range over all of it,
 * and sub narrows a range while sharing the same reader and label, so the descriptor stays open
 * until the last range is gone. Offsets are relative to the range; base_ is added only after the
 * bounds check.
 */
#include "model_convert/file_range.h"

#include <fmt/format.h>

namespace sonvera::model_convert {

std::expected<FileRange, std::string> FileRange::open(const std::filesystem::path & path, std::string label) {
    auto reader = FileReader::open(path);
    if (!reader)
        return std::unexpected(reader.error());
    // Taken first because the reader is moved from in the next statement.
    const uint64_t size = reader->size();
    return FileRange(std::make_shared<const FileReader>(std::move(*reader)),
                     std::make_shared<const std::string>(label.empty() ? path.string() : std::move(label)), 0,
                     size);
}

std::expected<FileRange, std::string> FileRange::adopt(int fd, std::string label) {
    auto reader = FileReader::adopt(fd, label);
    if (!reader)
        return std::unexpected(reader.error());
    const uint64_t size = reader->size();
    return FileRange(std::make_shared<const FileReader>(std::move(*reader)),
                     std::make_shared<const std::string>(std::move(label)), 0, size);
}

std::expected<FileRange, std::string> FileRange::sub(uint64_t offset, uint64_t size) const {
    // Comparing with the bytes left avoids a sum that could wrap. In a range of 100, offset 90
    // with size 20 fails as 20 > 10; an empty range at 100 passes.
    if (offset > size_ || size > size_ - offset)
        return std::unexpected(fmt::format("{}: range of {} bytes at {} reaches past its end ({} bytes)",
                                           label(), size, offset, size_));
    return FileRange(reader_, label_, base_ + offset, size);
}

std::expected<void, std::string> FileRange::read(uint64_t offset, std::span<std::byte> out) const {
    if (offset > size_ || out.size() > size_ - offset)
        return std::unexpected(fmt::format("{}: read of {} bytes at {} reaches past its end ({} bytes)",
                                           label(), out.size(), offset, size_));
    return reader_->read_at(base_ + offset, out);
}

std::expected<std::vector<std::byte>, std::string> FileRange::read_all(uint64_t limit) const {
    // Checked before the buffer is allocated.
    if (size_ > limit)
        return std::unexpected(fmt::format("{}: {} bytes, more than the {} allowed", label(), size_, limit));
    std::vector<std::byte> bytes(static_cast<size_t>(size_));
    if (auto ok = read(0, bytes); !ok)
        return std::unexpected(ok.error());
    return bytes;
}

} // namespace sonvera::model_convert
