/*
 * Owns a file descriptor and reads from it at given offsets. Both ways of opening end in adopt,
 * which accepts regular files only and records their size once; read_at checks requests against
 * that size. read_text_file builds on these to load a whole file under a size limit.
 */
#include "model_convert/file_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sonvera::model_convert {

FileReader::FileReader(int fd, std::uint64_t size, std::filesystem::path path)
    : fd_(fd), size_(size), path_(std::move(path)) {}

// Leaving -1 behind keeps the moved-from reader's destructor from closing the descriptor a second
// time.
FileReader::FileReader(FileReader && other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

FileReader & FileReader::operator=(FileReader && other) noexcept {
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        path_ = std::move(other.path_);
    }
    return *this;
}

FileReader::~FileReader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::expected<FileReader, std::string> FileReader::open(const std::filesystem::path & path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    }
    return adopt(fd, path);
}

std::expected<FileReader, std::string> FileReader::adopt(int fd, std::filesystem::path path) {
    struct stat st {};
    // The descriptor is closed here because no FileReader owns it yet.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(fmt::format("{} is not a regular file", path.string()));
    }
    return FileReader(fd, static_cast<std::uint64_t>(st.st_size), std::move(path));
}

std::expected<void, std::string> FileReader::read_at(std::uint64_t offset, std::span<std::byte> out) const {
    if (offset > size_ || out.size() > size_ - offset) {
        return std::unexpected(
            fmt::format("{}: {} bytes at offset {} lie past the end of the file ({} bytes)", path_.string(),
                        out.size(), offset, size_));
    }
    std::size_t done = 0;
    // pread may deliver fewer bytes than asked, so the loop continues from what is done. It leaves
    // the file position alone, so ranges sharing a reader do not disturb each other.
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        // A signal interrupted the call before any data came; it is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file inside the recorded size, so the file shrank after it was opened.
        if (n <= 0) {
            return std::unexpected(
                fmt::format("cannot read {}: {}", path_.string(),
                            n == 0 ? "the file is shorter than it was" : std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path & path,
                                                       std::uint64_t limit) {
    auto file = FileReader::open(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    // Tested before the string is allocated.
    if (file->size() > limit) {
        return std::unexpected(fmt::format("{} is {} bytes, more than the {} a file of its kind may have",
                                           path.string(), file->size(), limit));
    }
    std::string text(file->size(), '\0');
    if (auto ok = file->read_at(0, std::as_writable_bytes(std::span(text))); !ok) {
        return std::unexpected(ok.error());
    }
    return text;
}

} // namespace sonvera::model_convert
