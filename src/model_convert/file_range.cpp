#include "model_convert/file_range.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace sonvera::model_convert {

FileRange::Descriptor::~Descriptor() {
    if (fd >= 0)
        ::close(fd);
}

std::expected<FileRange, std::string> FileRange::open(const std::filesystem::path & path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fmt::format("{}: cannot open: {}", path.string(), std::strerror(errno)));
    return adopt(fd, path.string());
}

std::expected<FileRange, std::string> FileRange::adopt(int fd, std::string label) {
    auto descriptor = std::make_shared<const Descriptor>(fd, std::move(label));
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(fmt::format("{}: cannot stat: {}", descriptor->label, std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("{}: not a regular file", descriptor->label));
    return FileRange(std::move(descriptor), 0, static_cast<uint64_t>(st.st_size));
}

std::expected<FileRange, std::string> FileRange::sub(uint64_t offset, uint64_t size) const {
    if (offset > size_ || size > size_ - offset)
        return std::unexpected(fmt::format("{}: range of {} bytes at {} reaches past its end ({} bytes)",
                                           label(), size, offset, size_));
    return FileRange(descriptor_, base_ + offset, size);
}

std::expected<void, std::string> FileRange::read(uint64_t offset, std::span<std::byte> out) const {
    if (offset > size_ || out.size() > size_ - offset)
        return std::unexpected(fmt::format("{}: read of {} bytes at {} reaches past its end ({} bytes)",
                                           label(), out.size(), offset, size_));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(descriptor_->fd, out.data() + done, out.size() - done,
                            static_cast<off_t>(base_ + offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(fmt::format("{}: read failed: {}", label(), std::strerror(errno)));
        if (n == 0)
            return std::unexpected(fmt::format("{}: file ended early", label()));
        done += static_cast<size_t>(n);
    }
    return {};
}

std::expected<std::vector<std::byte>, std::string> FileRange::read_all(uint64_t limit) const {
    if (size_ > limit)
        return std::unexpected(fmt::format("{}: {} bytes, more than the {} allowed", label(), size_, limit));
    std::vector<std::byte> bytes(static_cast<size_t>(size_));
    if (auto ok = read(0, bytes); !ok)
        return std::unexpected(ok.error());
    return bytes;
}

} // namespace sonvera::model_convert
