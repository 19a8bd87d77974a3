/*
 * Implements a cancellation flag that several handles share through one State. Cancelling sets the
 * flag under the mutex, wakes the waiters and then passes down to the children, which a parent
 * holds only weakly.
 */
#include "managers/model/download/cancellation_token.h"

namespace sonvera::models {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel_state(const std::shared_ptr<State> & state) {
    std::vector<std::weak_ptr<State>> children;
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled)
            return;
        state->cancelled = true;
        // Taken out under the lock and walked after its release, so no parent's mutex is held
        // while a child's is locked.
        children.swap(state->children);
    }
    state->changed.notify_all();
    for (const auto & weak : children)
        if (auto child = weak.lock())
            cancel_state(child);
}

void CancellationToken::cancel() const {
    cancel_state(state_);
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, until, [&] { return state_->cancelled; });
    return state_->cancelled;
}

CancellationToken CancellationToken::child() const {
    CancellationToken made;
    // One lock covers both the check and the registration, so a concurrent cancel either finds the
    // child listed or is seen here.
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
        made.state_->cancelled = true;
        return made;
    }
    // Children that have gone are dropped here, so a long-lived parent does not collect them.
    std::erase_if(state_->children, [](const std::weak_ptr<State> & weak) { return weak.expired(); });
    state_->children.push_back(made.state_);
    return made;
}

} // namespace sonvera::models
