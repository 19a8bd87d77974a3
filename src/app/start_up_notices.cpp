/*
 * Collects notices under a mutex and hands them all out together, emptying the list under the same
 * lock.
 */
#include "app/start_up_notices.h"

#include <utility>

namespace sonvera::app {

void StartUpNotices::add(StartUpNotice notice) {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::move(notice));
}

std::vector<StartUpNotice> StartUpNotices::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(notices_, {});
}

} // namespace sonvera::app
