#pragma once
// An eventfd that wakes a thread waiting in poll(); owned through shared_ptr, closed with the last one.

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hotkeys {

class Waker {
public:
    Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Waker() {
        if (fd_ >= 0)
            close(fd_);
    }
    Waker(const Waker &) = delete;
    Waker & operator=(const Waker &) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t count;
        [[maybe_unused]] auto n = read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

} // namespace hotkeys
