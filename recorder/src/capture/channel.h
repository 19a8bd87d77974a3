/*
 * Passes values between threads through a queue guarded by a mutex and a condition variable. make
 * creates the shared State and hands out both ends; senders count themselves in and out, and the
 * receiver sleeps until a value arrives or that count reaches zero. Receiving looks at the queue
 * before the count, so values sent before the last sender left are still received. Both ends own
 * the State jointly, so it outlives whichever goes first.
 */
#pragma once

// An unbounded channel with many senders and one receiver. A send never blocks; the receiver sees the
// channel closed once every sender is gone, and a sender sees it closed once the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace recorder {

template <typename T> class Channel {
    struct State {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<T> queue;
        // Counts attached senders under the lock: make leaves it at 1, a copy raises it to 2, and
        // a move keeps it at 2.
        int senders = 0;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
        Sender(const Sender & o) : state_(o.state_) { attach(); }
        // Takes over the other sender's place in the count; the emptied one no longer has a state,
        // so its destructor subtracts nothing.
        Sender(Sender && o) noexcept : state_(std::move(o.state_)) {}
        // The parameter is already counted, and after the swap it carries the old state away, so
        // its destructor does the subtraction. Self-assignment works for the same reason.
        Sender & operator=(Sender o) noexcept {
            std::swap(state_, o.state_);
            return *this;
        }
        ~Sender() { reset(); }

        // False when the receiver is gone (the value is dropped).
        bool send(T value) const {
            if (!state_)
                return false;
            {
                std::lock_guard guard(state_->lock);
                if (!state_->receiver_alive)
                    return false;
                state_->queue.push_back(std::move(value));
            }
            // Notified after unlocking, so the woken receiver does not run straight into a held
            // lock.
            state_->ready.notify_one();
            return true;
        }
        void reset() {
            if (!state_)
                return;
            bool last;
            {
                std::lock_guard guard(state_->lock);
                last = --state_->senders == 0;
            }
            if (last)
                state_->ready.notify_all();
            // Given up only after the notify, because this may be the last reference and the
            // condition variable lives inside the state.
            state_.reset();
        }
        explicit operator bool() const { return state_ != nullptr; }

    private:
        void attach() {
            if (state_) {
                std::lock_guard guard(state_->lock);
                ++state_->senders;
            }
        }
        std::shared_ptr<State> state_;
    };

    enum class Status { Value, Timeout, Closed };
    struct Received {
        Status status;
        std::optional<T> value;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Receiver(Receiver &&) noexcept = default;
        Receiver & operator=(Receiver && o) noexcept {
            // Closing first tells senders of the old channel that nobody is receiving any more.
            close();
            state_ = std::move(o.state_);
            return *this;
        }
        ~Receiver() { close(); }

        // Waits until `deadline` (steady clock) for a value.
        Received recv_until(std::chrono::steady_clock::time_point deadline) {
            std::unique_lock guard(state_->lock);
            for (;;) {
                if (!state_->queue.empty())
                    return take(guard);
                if (state_->senders == 0)
                    return {Status::Closed, std::nullopt};
                if (state_->ready.wait_until(guard, deadline) == std::cv_status::timeout) {
                    // A value may have been queued between the deadline and retaking the lock, so
                    // it is preferred over a timeout.
                    if (!state_->queue.empty())
                        return take(guard);
                    return {state_->senders == 0 ? Status::Closed : Status::Timeout, std::nullopt};
                }
            }
        }
        Received recv_for(std::chrono::nanoseconds d) {
            return recv_until(std::chrono::steady_clock::now() + d);
        }
        // The deadline has already passed, so an empty channel with senders gives Timeout at once.
        Received try_recv() { return recv_until(std::chrono::steady_clock::time_point::min()); }
        Received recv() {
            std::unique_lock guard(state_->lock);
            state_->ready.wait(guard, [&] { return !state_->queue.empty() || state_->senders == 0; });
            if (!state_->queue.empty())
                return take(guard);
            return {Status::Closed, std::nullopt};
        }
        void close() {
            if (!state_)
                return;
            // Declared outside the locked scope so that the destructors of unread values run
            // without the lock.
            std::deque<T> dropped;
            {
                std::lock_guard guard(state_->lock);
                state_->receiver_alive = false;
                dropped.swap(state_->queue);
            }
            state_.reset();
        }
        explicit operator bool() const { return state_ != nullptr; }

    private:
        // The unused parameter makes the caller show that it holds the lock; the queue must not be
        // empty.
        Received take(std::unique_lock<std::mutex> &) {
            Received r{Status::Value, std::move(state_->queue.front())};
            state_->queue.pop_front();
            return r;
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

// A channel that never carries a value: its receiver learns that the thread holding the only sender
// has finished.
struct Nothing {};
using ExitChannel = Channel<Nothing>;

} // namespace recorder
