#pragma once

// The unbounded queue between the request reader thread and the worker's main loop.

#include "worker_protocol/frame.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace sonvera::worker {

using RequestFrame = worker_protocol::Frame<worker_protocol::Request>;

class RequestQueue {
public:
    // False when the receiving side is gone.
    bool send(RequestFrame frame);
    // Nothing once the sending side has ended and the queue is empty.
    std::optional<RequestFrame> receive();
    void close_sender();
    void close_receiver();

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<RequestFrame> frames_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

} // namespace sonvera::worker
