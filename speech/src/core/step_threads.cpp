#include "core/step_threads.h"

#include <time.h>

namespace murmex {

StepThreads::StepThreads(int requested, int shared) {
    if (requested > 0) {
        one_ = shared_ = requested;
    } else if (shared > 1) {
        shared_ = shared;
    }
    chosen_ = one_ == shared_;
}

// One thread first: it shows whether the CPUs are shared before a shared trial pays for it.
int StepThreads::next() const {
    if (chosen_) {
        return take_shared_ ? shared_ : one_;
    }
    return one_us_ < 0 ? one_ : shared_;
}

void StepThreads::record(int64_t us, int64_t cpu_us) {
    if (chosen_) {
        // A neighbour that starts later makes every shared step wait; one slow step is all it costs.
        if (take_shared_ && us * 2 > one_us_ * 3) {
            take_shared_ = false;
        }
        return;
    }
    if (one_us_ < 0) {
        one_us_ = us;
        chosen_ = cpu_us * 4 < us * 3;
        return;
    }
    take_shared_ = us < one_us_;
    chosen_ = true;
}

int64_t thread_cpu_us() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
        return 0;
    }
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace murmex
