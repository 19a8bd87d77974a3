/*
 * Owns a descriptor through moves alone, with -1 for none: the source of a move is left at -1, so
 * each number is closed once.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace sonvera::engine_supervisor {

// One owned file descriptor, closed with its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd && other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd & operator=(UniqueFd && other) noexcept {
        if (this != &other) {
            // Closes the old descriptor first; without the self-check this would close the one
            // being moved.
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

} // namespace sonvera::engine_supervisor
