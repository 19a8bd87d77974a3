#include "core/step_threads.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using murmex::StepThreads;

// The counts a run's steps get when each step takes the time `us(threads)`.
template <typename Timing> std::vector<int> counts_over(StepThreads threads, int steps, Timing us) {
    std::vector<int> counts;
    for (int i = 0; i < steps; ++i) {
        counts.push_back(threads.next());
        threads.record(us(counts.back()));
    }
    return counts;
}

TEST(StepThreads, AutomaticCountKeepsTheFasterOfOneTrialEach) {
    // Idle: two threads are faster, so every step after the trials takes them.
    EXPECT_EQ(counts_over(StepThreads(0, 2), 5, [](int n) { return n == 2 ? 1500 : 2400; }),
              (std::vector<int>{1, 2, 2, 2, 2}));
    // Busy: the shared trial waits at its barriers, so the rest stay on one thread.
    EXPECT_EQ(counts_over(StepThreads(0, 2), 5, [](int n) { return n == 2 ? 14000 : 4000; }),
              (std::vector<int>{1, 2, 1, 1, 1}));
}

TEST(StepThreads, ChosenCountOrOneCpuIsNeverTried) {
    const auto any = [](int n) { return n == 1 ? 100 : 9000; };
    EXPECT_EQ(counts_over(StepThreads(4, 2), 3, any), (std::vector<int>{4, 4, 4}));
    EXPECT_EQ(counts_over(StepThreads(0, 1), 3, any), (std::vector<int>{1, 1, 1}));
}

} // namespace
