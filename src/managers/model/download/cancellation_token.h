#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace sonvera::models {

// A shared flag with waiters. Copies are handles to the same token; dropping a handle never cancels it.
class CancellationToken {
public:
    CancellationToken();

    // Sets the flag once and wakes every waiter and every child; later calls do nothing.
    void cancel() const;
    bool is_cancelled() const;
    // Waits until the token is cancelled or the instant has passed; true when cancelled.
    bool wait_until(std::chrono::steady_clock::time_point until) const;
    // A token cancelled with this one (created cancelled when this one already is); cancelling the child
    // leaves this one alone.
    CancellationToken child() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
        std::vector<std::weak_ptr<State>> children;
    };
    static void cancel_state(const std::shared_ptr<State> & state);
    std::shared_ptr<State> state_;
};

} // namespace sonvera::models
