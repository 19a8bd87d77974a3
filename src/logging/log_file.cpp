/*
 * Appends log lines through one descriptor and decides before each write whether that descriptor
 * still leads to the right file. A rotating LogFile compares sizes with its limit, while a
 * non-rotating one compares the open file with what the path now names. claim_log_rotation
 * supplies the lock that settles which process may rotate.
 */
#include "logging/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sonvera::logging {
namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take just part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

LogFile::LogFile(std::filesystem::path path, bool rotates, std::uint64_t limit)
    : path_(std::move(path)), rotates_(rotates), limit_(limit) {
    open();
    struct stat info {};
    if (rotates_ && fd_ >= 0 && ::fstat(fd_, &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) >= limit_)
        start_fresh();
}

LogFile::~LogFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

void LogFile::open() {
    if (fd_ >= 0)
        ::close(fd_);
    // O_APPEND puts each write at the current end, even when another process has appended since.
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

void LogFile::start_fresh() {
    ::unlink(path_.c_str());
    open();
}

void LogFile::append(std::string_view bytes) {
    struct stat open_info {};
    if (fd_ < 0 || ::fstat(fd_, &open_info) != 0) {
        open();
        if (fd_ < 0 || ::fstat(fd_, &open_info) != 0)
            return;
    }
    if (rotates_) {
        const auto size = static_cast<std::uint64_t>(open_info.st_size);
        // At a limit of 500,000, 499,990 + 20 bytes starts a fresh file and 499,980 + 20 does not.
        if (size > 0 && size + bytes.size() > limit_)
            start_fresh();
    } else {
        // The owner may have replaced the file since; follow it to the new one.
        struct stat path_info {};
        // A failed stat, as after a deletion, also reopens, which creates the file again.
        if (::stat(path_.c_str(), &path_info) != 0 || path_info.st_ino != open_info.st_ino ||
            path_info.st_dev != open_info.st_dev)
            open();
    }
    if (fd_ >= 0)
        write_all(fd_, bytes);
}

int claim_log_rotation(const std::filesystem::path & log_dir) {
    const int fd = ::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // LOCK_NB answers at once instead of waiting for the present holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace sonvera::logging
