#pragma once

// The thread count for a run's token steps when the caller left it to the library.
//
// A step graph is small: its threads meet at a barrier after every node. On an idle machine two threads
// read the weights in about two thirds of one thread's time; beside other busy programs every barrier
// waits for the other thread's next time slice, and the same step takes several times longer than on
// one thread. Neither count is right for both, so the first step runs on one thread: when it had its CPU
// for less than three quarters of its time, the CPUs are shared and the rest stay on one thread;
// otherwise the next step tries the shared count and the rest take the faster of the two, going back to
// one thread for good when a shared step takes half as long again as the one-thread trial.

#include <cstdint>

namespace murmex {

class StepThreads {
public:
    // `requested` above 0 is used for every step; otherwise the steps choose between 1 and `shared`
    // threads (the count the run's larger graphs use).
    StepThreads(int requested, int shared);

    // The count for the next step.
    int next() const;
    // The wall time the step run with `next()` threads took, and the CPU time of the calling thread in it.
    void record(int64_t us, int64_t cpu_us);

private:
    int one_ = 1;
    int shared_ = 1;
    int64_t one_us_ = -1; // the trial step on one thread, once run
    bool chosen_ = false; // both trials run, or nothing to choose
    bool take_shared_ = false;
};

// The CPU time the calling thread has used, in microseconds.
int64_t thread_cpu_us();

} // namespace murmex
