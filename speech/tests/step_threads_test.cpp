#include "core/step_threads.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using murmex::StepThreads;

struct Timing {
    int64_t one_us;              // a step's wall time on one thread
    int64_t one_cpu_us;          // the thread's CPU time in it
    int64_t shared_us;           // a step's wall time on the shared count
    int64_t later_shared_us = 0; // from the third step on, when not 0
};

// The counts a run's steps get under `t`.
std::vector<int> counts_over(StepThreads threads, int steps, Timing t) {
    std::vector<int> counts;
    for (int i = 0; i < steps; ++i) {
        counts.push_back(threads.next());
        if (counts.back() == 1) {
            threads.record(t.one_us, t.one_cpu_us);
        } else {
            const int64_t us = i >= 2 && t.later_shared_us > 0 ? t.later_shared_us : t.shared_us;
            threads.record(us, us);
        }
    }
    return counts;
}

TEST(StepThreads, AutomaticCountTriesTheSharedCountOnlyWhenItsCpuWasItsOwn) {
    struct Case {
        const char * name;
        Timing timing;
        std::vector<int> counts;
    };
    const Case cases[] = {
        {"idle, two threads faster", {2400, 2380, 1500}, {1, 2, 2, 2, 2}},
        {"idle, two threads slower", {2400, 2380, 3000}, {1, 2, 1, 1, 1}},
        // A neighbour took a third of the step's time: no shared trial, which would wait at every barrier.
        {"shared CPUs", {4000, 2600, 14000}, {1, 1, 1, 1, 1}},
        // A neighbour arrives after the trials: one slow shared step, then one thread for good.
        {"neighbour later", {2400, 2380, 1500, 9000}, {1, 2, 2, 1, 1}},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(counts_over(StepThreads(0, 2), 5, c.timing), c.counts) << c.name;
    }
}

TEST(StepThreads, ChosenCountOrOneCpuIsNeverTried) {
    const Timing any{100, 100, 9000};
    EXPECT_EQ(counts_over(StepThreads(4, 2), 3, any), (std::vector<int>{4, 4, 4}));
    EXPECT_EQ(counts_over(StepThreads(0, 1), 3, any), (std::vector<int>{1, 1, 1}));
}

TEST(StepThreads, ThreadCpuTimeAdvancesWithWork) {
    const int64_t start = murmex::thread_cpu_us();
    volatile double sink = 0;
    for (int i = 0; i < 20000000 && murmex::thread_cpu_us() - start < 2000; ++i) {
        sink = sink + 1.0;
    }
    EXPECT_GE(murmex::thread_cpu_us() - start, 2000);
}

} // namespace
