/*
 * Passes frames between threads in the order sent, under one mutex, with a closed flag for each
 * side. Closing the sender lets the queued frames drain first, while closing the receiver drops
 * them and makes later sends fail.
 */
#include "worker/request_queue.h"

namespace sonvera::worker {

bool RequestQueue::send(RequestFrame frame) {
    {
        std::lock_guard lock(lock_);
        if (receiver_closed_)
            return false;
        frames_.push_back(std::move(frame));
    }
    // Notifying after the lock is released spares the woken receiver a wait for the mutex.
    ready_.notify_one();
    return true;
}

std::optional<RequestFrame> RequestQueue::receive() {
    std::unique_lock lock(lock_);
    ready_.wait(lock, [&] { return !frames_.empty() || sender_closed_; });
    if (frames_.empty())
        return std::nullopt;
    RequestFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

void RequestQueue::close_sender() {
    {
        std::lock_guard lock(lock_);
        sender_closed_ = true;
    }
    ready_.notify_all();
}

void RequestQueue::close_receiver() {
    std::lock_guard lock(lock_);
    receiver_closed_ = true;
    frames_.clear();
}

} // namespace sonvera::worker
