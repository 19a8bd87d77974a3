/*
 * Passes items between threads through one heap-allocated State that both ends share, so it lives
 * until the last end lets go. Its mutex guards the queue, the sender count and the receiver flag,
 * and the condition variable wakes the waiting receiver. Queued items outlast their senders: the
 * receiver drains them first and sees the disconnection only once the queue is empty and the count
 * is zero. An end that is default-constructed or moved from holds no State; send then returns
 * false and reset does nothing.
 */
#pragma once

// An unbounded first-in-first-out channel with many senders and one receiver. The receiver learns when
// every sender is gone; a sender learns when the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace sonvera::engine_supervisor {

template <typename T> class Channel {
public:
    class Sender;
    class Receiver;
    static std::pair<Sender, Receiver> make();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> items;
        // Starts at one for the Sender that make builds, whose private constructor does not count
        // itself. Copies add to it through attach; moves leave it alone.
        int senders = 1;
        bool receiver_alive = true;
    };
};

template <typename T> class Channel<T>::Sender {
public:
    Sender() = default;
    Sender(const Sender & other) : state_(other.state_) { attach(); }
    Sender(Sender && other) noexcept = default;
    // Taking the argument by value does the counting: after the swap the parameter holds the old
    // State, and its destructor gives up that share.
    Sender & operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone; the item is then dropped.
    bool send(T item) const {
        if (!state_)
            return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive)
                return false;
            state_->items.push_back(std::move(item));
        }
        state_->ready.notify_one();
        return true;
    }
    explicit operator bool() const { return state_ != nullptr; }
    void reset() {
        if (!state_)
            return;
        {
            // The count falls under the lock so that a receiver between testing its condition and
            // going to sleep cannot miss the wake-up that follows.
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->ready.notify_all();
        state_.reset();
    }

private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void attach() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    std::shared_ptr<State> state_;
};

template <typename T> class Channel<T>::Receiver {
public:
    enum class Status { item, disconnected, timed_out };
    struct Received {
        Status status;
        std::optional<T> item;
    };

    Receiver() = default;
    Receiver(Receiver &&) noexcept = default;
    Receiver & operator=(Receiver && other) noexcept {
        reset();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Receiver() { reset(); }

    // Blocks until an item arrives or every sender is gone and nothing is left.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock);
    }
    // As receive, giving up at `deadline`; no deadline waits as long as it takes.
    Received receive_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(state_->mutex);
        const auto done = [&] { return !state_->items.empty() || state_->senders == 0; };
        // The timed wait returns the condition's value as of the deadline, so an item that arrives
        // just in time is still delivered, and a deadline already past makes this a single check.
        if (!deadline)
            state_->ready.wait(lock, done);
        else if (!state_->ready.wait_until(lock, *deadline, done))
            return {Status::timed_out, std::nullopt};
        auto item = take(lock);
        return {item ? Status::item : Status::disconnected, std::move(item)};
    }
    void reset() {
        if (!state_)
            return;
        const std::shared_ptr<State> state = std::move(state_);
        // Declared before the lock, so the items are destroyed after it is released; an item
        // holding a Sender of this same channel would otherwise deadlock in its destructor.
        std::deque<T> dropped;
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        dropped.swap(state->items);
    }

private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Callers hold the lock and have waited, so an empty queue here means that no sender is left.
    std::optional<T> take(std::unique_lock<std::mutex> &) {
        if (state_->items.empty())
            return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }
    std::shared_ptr<State> state_;
};

template <typename T>
std::pair<typename Channel<T>::Sender, typename Channel<T>::Receiver> Channel<T>::make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
}

} // namespace sonvera::engine_supervisor
