#include "core/step_threads.h"

namespace murmex {

StepThreads::StepThreads(int requested, int shared) {
    if (requested > 0) {
        one_ = shared_ = requested;
    } else if (shared > 1) {
        shared_ = shared;
    }
    chosen_ = one_ == shared_;
}

// One thread first: on a busy machine the shared trial is the slow one, and it runs only once.
int StepThreads::next() const {
    if (chosen_) {
        return take_shared_ ? shared_ : one_;
    }
    return one_us_ < 0 ? one_ : shared_;
}

void StepThreads::record(int64_t us) {
    if (chosen_) {
        return;
    }
    if (one_us_ < 0) {
        one_us_ = us;
        return;
    }
    take_shared_ = us < one_us_;
    chosen_ = true;
}

} // namespace murmex
