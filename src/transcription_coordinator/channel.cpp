/*
 * Passes messages from many senders to one receiver through a queue under a mutex, with a
 * condition variable to wake the receiver. A sender count and a receiver flag, under the same
 * mutex, tell each side when the other is gone; the end objects maintain them as they are built,
 * copied and destroyed.
 */
#include "transcription_coordinator/channel.h"

namespace sonvera::transcription_coordinator {

bool CoordinatorChannel::send(CoordinatorMessage message) {
    {
        std::lock_guard lock(mutex_);
        if (!receiver_alive_)
            return false;
        queue_.push_back(std::move(message));
    }
    // Notified after unlocking, so the woken receiver does not run straight into the held mutex.
    ready_.notify_one();
    return true;
}

Received CoordinatorChannel::receive(std::optional<Instant> deadline) {
    std::unique_lock lock(mutex_);
    const auto has_something = [this] { return !queue_.empty() || senders_ == 0; };
    if (deadline) {
        // The condition is tested before the clock, so a message already queued is delivered even
        // when the deadline has passed.
        if (!ready_.wait_until(lock, *deadline, has_something))
            return ReceiveTimeout{};
    } else {
        ready_.wait(lock, has_something);
    }
    // Messages left by departed senders are handed out before the channel reports itself closed.
    if (queue_.empty())
        return ChannelClosed{};
    CoordinatorMessage message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

void CoordinatorChannel::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void CoordinatorChannel::drop_sender() {
    {
        std::lock_guard lock(mutex_);
        --senders_;
    }
    // Wakes a receiver waiting without a deadline, which would otherwise sleep on after the last
    // sender left.
    ready_.notify_all();
}

void CoordinatorChannel::drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    queue_.clear();
}

CoordinatorSender::CoordinatorSender(std::shared_ptr<CoordinatorChannel> channel)
    : channel_(std::move(channel)) {
    channel_->add_sender();
}

CoordinatorSender::CoordinatorSender(const CoordinatorSender & other) : channel_(other.channel_) {
    channel_->add_sender();
}

CoordinatorSender::~CoordinatorSender() {
    // Null after a move: the count went along with the pointer and must not be dropped twice.
    if (channel_)
        channel_->drop_sender();
}

bool CoordinatorSender::send(CoordinatorMessage message) const {
    return channel_->send(std::move(message));
}

CoordinatorReceiver::~CoordinatorReceiver() {
    if (channel_)
        channel_->drop_receiver();
}

ChannelEnds make_coordinator_channel() {
    auto channel = std::make_shared<CoordinatorChannel>();
    return ChannelEnds{CoordinatorSender(channel), CoordinatorReceiver(channel)};
}

} // namespace sonvera::transcription_coordinator
