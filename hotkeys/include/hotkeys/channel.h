#pragma once
// An unbounded channel between threads: many senders, one receiver. It closes for the receiver when
// the last Sender is gone, and for senders when the Receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace hotkeys {

namespace detail {
template <class T> struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
    bool woken = false;
};
} // namespace detail

// `woken`: a ReceiverWaker ended the wait before the deadline, without a value.
enum class RecvStatus { timeout, closed, woken };

// Ends the receiver's current or next wait early; it keeps no sender alive, so the channel still closes
// when the last Sender is gone.
template <class T> class ReceiverWaker {
public:
    ReceiverWaker() = default;
    explicit ReceiverWaker(std::weak_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void wake() const {
        auto state = state_.lock();
        if (!state)
            return;
        {
            std::lock_guard lock(state->mutex);
            state->woken = true;
        }
        state->ready.notify_all();
    }

private:
    std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T> class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender & other) : Sender(other.state_) {}
    Sender(Sender && other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Sender & operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // False (and the value dropped) when the receiver is gone.
    bool send(T value) const {
        if (!state_)
            return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive)
                return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }
    void reset() {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->ready.notify_all();
        state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T> class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver && other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Receiver & operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver &) = delete;
    ~Receiver() { reset(); }

    std::optional<T> try_recv() const {
        if (!state_)
            return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return pop();
    }
    // The next value, or why there is none: the deadline passed, or every sender is gone.
    template <class Clock, class Duration>
    std::variant<T, RecvStatus> recv_until(std::chrono::time_point<Clock, Duration> deadline) const {
        if (!state_)
            return RecvStatus::closed;
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (auto value = pop())
                return std::move(*value);
            if (state_->senders == 0)
                return RecvStatus::closed;
            if (std::exchange(state_->woken, false))
                return RecvStatus::woken;
            if (state_->ready.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (auto value = pop())
                    return std::move(*value);
                return state_->senders == 0 ? RecvStatus::closed : RecvStatus::timeout;
            }
        }
    }
    ReceiverWaker<T> waker() const { return ReceiverWaker<T>(state_); }
    // Blocks until a value arrives; none when every sender is gone.
    std::optional<T> recv() const {
        if (!state_)
            return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop();
    }
    void reset() {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
        }
        state_.reset();
    }

private:
    std::optional<T> pop() const {
        if (state_->queue.empty())
            return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace hotkeys
