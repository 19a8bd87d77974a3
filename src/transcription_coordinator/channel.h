#pragma once
// The coordinator's channel: unbounded, many senders, one receiver; sends never block. It closes for the
// receiver when the last sender is gone and for the senders when the receiver is gone.

#include "transcription_coordinator/machine.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace sonvera::transcription_coordinator {

struct ReceiveTimeout {};
struct ChannelClosed {};
using Received = std::variant<CoordinatorMessage, ReceiveTimeout, ChannelClosed>;

class CoordinatorChannel {
public:
    // False when the receiver is gone; the message is dropped.
    bool send(CoordinatorMessage message);
    // Waits for the next message, until `deadline` when one is given (a passed one times out at once).
    Received receive(std::optional<Instant> deadline);

    void add_sender();
    void drop_sender();
    void drop_receiver();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CoordinatorMessage> queue_;
    std::size_t senders_ = 0;
    bool receiver_alive_ = true;
};

// One sending end; copies count as senders of their own.
class CoordinatorSender {
public:
    explicit CoordinatorSender(std::shared_ptr<CoordinatorChannel> channel);
    CoordinatorSender(const CoordinatorSender & other);
    CoordinatorSender(CoordinatorSender && other) noexcept = default;
    CoordinatorSender & operator=(const CoordinatorSender &) = delete;
    CoordinatorSender & operator=(CoordinatorSender &&) = delete;
    ~CoordinatorSender();

    bool send(CoordinatorMessage message) const;

private:
    std::shared_ptr<CoordinatorChannel> channel_;
};

// The receiving end; dropping it closes the channel for the senders.
class CoordinatorReceiver {
public:
    explicit CoordinatorReceiver(std::shared_ptr<CoordinatorChannel> channel)
        : channel_(std::move(channel)) {}
    CoordinatorReceiver(CoordinatorReceiver && other) noexcept = default;
    CoordinatorReceiver(const CoordinatorReceiver &) = delete;
    CoordinatorReceiver & operator=(const CoordinatorReceiver &) = delete;
    CoordinatorReceiver & operator=(CoordinatorReceiver &&) = delete;
    ~CoordinatorReceiver();

    Received receive(std::optional<Instant> deadline) const { return channel_->receive(deadline); }

private:
    std::shared_ptr<CoordinatorChannel> channel_;
};

struct ChannelEnds {
    CoordinatorSender sender;
    CoordinatorReceiver receiver;
};
ChannelEnds make_coordinator_channel();

} // namespace sonvera::transcription_coordinator
