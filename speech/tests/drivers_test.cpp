/*
 * Checks the helpers that surround a model's computation: thread counts, the parallel loop,
 * feature packing and masks, the batch drivers and speaker segments. Inputs are small enough to
 * work out by hand. The thread tests go from plain arithmetic, through the CPU affinity mask, to
 * the count ggml really hands an operation. The batch driver tests pass a callback that writes its
 * result into the session, then look at the entries the driver collected in batch_results.
 */
#include <gtest/gtest.h>

#include "core/batch_drivers.h"
#include "core/batch_features.h"
#include "core/speaker_segments.h"
#include "core/threads.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

TEST(ThreadCounts, ResolveAndBackendCounts) {
    // The arguments are the request and the available count. Zero or less asks for all 8, 7 passes
    // unchanged, and 20 is cut down to 8.
    EXPECT_EQ(murmex::resolve_thread_count(0, 8), 8);
    EXPECT_EQ(murmex::resolve_thread_count(-3, 8), 8);
    EXPECT_EQ(murmex::resolve_thread_count(8, 8), 8);
    EXPECT_EQ(murmex::resolve_thread_count(7, 8), 7);
    EXPECT_EQ(murmex::resolve_thread_count(20, 8), 8);
    // A request of 0 takes the available count but stops at 8, so 12 gives 8 while 4 stays 4. An
    // explicit 3 is kept.
    EXPECT_EQ(murmex::backend_thread_count(0, 12), 8);
    EXPECT_EQ(murmex::backend_thread_count(0, 4), 4);
    EXPECT_EQ(murmex::backend_thread_count(3, 12), 3);
    // Without a scheduler there is nothing to set, but the resolved count still comes back. The
    // affinity test below relies on this to read the default.
    EXPECT_EQ(murmex::set_backend_threads(nullptr, 2), 2);
}

// taskset and a container's cpuset confine through the affinity mask, which the count must follow (the
// default back-end count with it). The mask is a thread's own, so a fresh thread confines itself.
TEST(ThreadCounts, FollowTheCpusTheThreadMayRunOn) {
    EXPECT_GE(murmex::hardware_threads(), 1);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    // The scan ends because a running thread's mask holds at least one CPU. Starting from the mask
    // instead of assuming CPU 0 lets the test run where CPU 0 is not allowed.
    while (!CPU_ISSET(first, &allowed)) {
        ++first;
    }
    int confined = 0;
    int confined_default = 0;
    // join() orders the writes to the two results before they are read, so plain ints are enough.
    // If the mask cannot be set, both stay 0 and the expectations fail.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) {
            confined = murmex::hardware_threads();
            confined_default = murmex::set_backend_threads(nullptr, 0);
        }
    }).join();
    EXPECT_EQ(confined, 1);
    EXPECT_EQ(confined_default, 1);
}

namespace {

// The thread count the CPU back end computes a graph with: a custom operation that may split into any
// number of tasks is handed that count.
void record_thread_count(ggml_tensor *, const ggml_tensor *, int, int nth, void * seen) {
    // Tasks may run at the same time and each stores the same nth, so an atomic is needed but the
    // order of the stores does not matter.
    static_cast<std::atomic<int> *>(seen)->store(nth);
}

// Runs a one-operation graph through the scheduler and returns the nth its tasks were given.
// GGML_N_TASKS_MAX lets the operation split as far as the thread count allows, so nth shows the
// count in force.
int computed_thread_count(ggml_backend_sched_t sched) {
    std::atomic<int> seen{0};
    // The last field turns allocation off: the context holds only tensor and graph descriptions,
    // and the scheduler supplies the data memory later.
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * input = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_input(input);
    ggml_tensor * out = ggml_map_custom1(ctx, input, record_thread_count, GGML_N_TASKS_MAX, &seen);
    ggml_set_output(out);
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    const float zeros[4] = {};
    // The input has no memory until the scheduler has allocated the graph, so it can only be
    // filled here.
    ggml_backend_tensor_set(input, zeros, 0, sizeof zeros);
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    // The reset drops this graph's allocation so the same scheduler can take the next call's
    // graph. It comes before the context that holds the tensors is freed.
    ggml_backend_sched_reset(sched);
    ggml_free(ctx);
    return seen.load();
}

} // namespace

TEST(ThreadCounts, SetOnTheCpuBackEndOfAScheduler) {
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    // ggml wants a CPU back end in last place in a scheduler's list; here it is the only entry.
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    ASSERT_NE(sched, nullptr);
    // The count goes down and then up again, so a setting that sticks at its first value, or can
    // only move one way, is noticed.
    for (const int requested : {3, 1, 2}) {
        EXPECT_EQ(murmex::set_backend_threads(sched, requested), requested);
        EXPECT_EQ(computed_thread_count(sched), requested);
    }
    // The scheduler refers to the back end, so it is freed first.
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

TEST(ParallelFor, RunsEveryItemOnAtMostTheItemCountOfThreads) {
    std::mutex m;
    std::set<std::thread::id> threads;
    std::vector<int> seen(3, 0);
    EXPECT_TRUE(murmex::parallel_for(3, 8, [&](int i) {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
        ++seen[static_cast<size_t>(i)];
        // The pause keeps an item busy long enough for other workers to start and take theirs,
        // which gives the thread set a chance to grow.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1}));
    EXPECT_LE(threads.size(), 3u);
    // With no items the loop succeeds without calling the function, which would throw if it were
    // reached.
    EXPECT_TRUE(murmex::parallel_for(0, 8, [](int) -> bool { throw std::logic_error("never called"); }));
    // One item returning false, here item 3 of 5, makes the whole loop report false.
    EXPECT_FALSE(murmex::parallel_for(5, 2, [](int i) { return i != 3; }));
}

TEST(ParallelFor, TheLowestNumberedWorkersExceptionIsTheOneRethrown) {
    // Two items on two workers, each held until both have begun, so each worker takes one: the calling
    // thread is worker 0. Each order of throwing is tried, so neither the first nor the last exception
    // stored can pass for the lowest worker's.
    const std::thread::id caller = std::this_thread::get_id();
    for (const bool caller_first : {false, true}) {
        std::atomic<int> begun{0};
        std::atomic<bool> first_thrown{false};
        try {
            murmex::parallel_for(2, 2, [&](int) -> bool {
                ++begun;
                // Neither item can finish until both have begun, so one worker cannot take the two
                // of them.
                while (begun.load() < 2) {
                    std::this_thread::yield();
                }
                const bool on_caller = std::this_thread::get_id() == caller;
                // True for the thread that must throw second. With caller_first true, the calling
                // thread compares equal and throws at once, while the other one waits for the
                // flag.
                if (on_caller != caller_first) {
                    while (!first_thrown.load()) {
                        std::this_thread::yield();
                    }
                    // The flag is raised just before the first throw, not after it is caught, so
                    // the pause gives that exception time to be stored.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                } else {
                    first_thrown.store(true);
                }
                throw std::runtime_error(on_caller ? "worker 0" : "worker 1");
            });
            FAIL() << "expected an exception";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "worker 0")
                << (caller_first ? "worker 0 threw first" : "worker 1 threw first");
        }
    }
}

TEST(ParallelFor, LowestWorkersExceptionSurfacesAfterAllItemsRan) {
    // Items 5 and 7 throw; with one thread per item the worker numbers follow the item a worker took
    // first, which is not fixed, so the test checks the rule through the exceptions seen: every other item
    // still runs, and the rethrown one is one of the two.
    std::atomic<int> ran{0};
    try {
        murmex::parallel_for(10, 4, [&](int i) {
            if (i == 5 || i == 7) {
                throw std::runtime_error(std::to_string(i));
            }
            ++ran;
            return true;
        });
        FAIL() << "expected an exception";
    } catch (const std::runtime_error & e) {
        EXPECT_TRUE(std::string(e.what()) == "5" || std::string(e.what()) == "7");
    }
    // Of the 10 items, 5 and 7 throw before the increment, which leaves 8. A lower count would
    // mean a worker had dropped the remaining items after an exception.
    EXPECT_EQ(ran.load(), 8);
    // On one thread the first exception propagates at once.
    std::vector<int> order;
    EXPECT_THROW(murmex::parallel_for(4, 1,
                                      [&](int i) {
                                          order.push_back(i);
                                          if (i == 1)
                                              throw std::runtime_error("stop");
                                          return true;
                                      }),
                 std::runtime_error);
    // Item 1 records itself and then throws, so items 2 and 3 never start.
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(BatchFeatures, PackingAndMasks) {
    std::vector<float> out;
    // Two utterances of 2 rows: lengths 2 and 3, padded to T = 4.
    murmex::pack_batch_features(out, {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}}, {2, 3}, 2, 4);
    // The layout is utterance, then row, then time, with each row padded on its own. The second
    // utterance's six values split into 5 6 7 and 8 9 10, each followed by one zero.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 7, 0, 8, 9, 10, 0}));
    // Zero rows must also clear what the previous call left in the vector.
    murmex::pack_batch_features(out, {{1}}, {1}, 0, 4);
    EXPECT_TRUE(out.empty());

    const std::vector<float> key = murmex::key_padding_mask({2, 4}, 4, 2);
    const float big = -1e30f;
    // This mask is meant to be added to scores: 0 keeps a position and a huge negative value
    // suppresses it. Length 2 of 4 gives two zeros and then two large negatives; length 4 gives
    // zeros throughout.
    EXPECT_EQ(key, (std::vector<float>{0, 0, big, big, 0, 0, 0, 0}));
    uint32_t bits = 0;
    std::memcpy(&bits, &key[2], sizeof bits);
    // Comparing the bits pins the exact float, so even a neighbouring value would fail.
    EXPECT_EQ(bits, 0xF149F2CAu);
    // Lengths are limited to the range 0 to T, here 2: 0 and -1 both give an empty row, and 3
    // fills its row without spilling over.
    EXPECT_EQ(murmex::valid_mask({0, -1, 3}, 2, 3), (std::vector<float>{0, 0, 0, 0, 1, 1}));
}

TEST(BatchFeatures, UploadIntoATensor) {
    ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    // The context was made without data memory, so the tensor needs a buffer before anything can
    // be uploaded to it.
    ggml_backend_buffer_t buffer =
        ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
    murmex::upload_valid_mask(mask, {2, 4}, 4, 2);
    std::vector<float> back(8);
    ggml_backend_tensor_get(mask, back.data(), 0, 8 * sizeof(float));
    EXPECT_EQ(back, (std::vector<float>{1, 1, 0, 0, 1, 1, 1, 1}));
    // A null tensor is accepted and skipped, so a graph that has no such mask needs no special
    // case.
    murmex::upload_key_padding_mask(nullptr, {1}, 4, 1);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}

namespace {

struct Session : murmex_session {};

// Leaves in the session what a successful run would, and hands the status back so that a callback
// can end in one return. The three times differ, so a mix-up between them would show.
murmex_status fill(murmex_session & s, const std::string & text, murmex_status status) {
    s.text = text;
    s.has_result = 1;
    s.mel_us = 10;
    s.encode_us = 20;
    s.decode_us = 30;
    return status;
}

} // namespace

TEST(BatchDrivers, SeriallyKeepsAResultPerUtteranceAndTheTruncatedFlag) {
    Session session;
    const float a[4] = {};
    // The null entry is refused without calling the callback, so calls and indexes drift apart:
    // call 2 handles index 2 and call 3 handles index 3.
    const float * samples[] = {a, nullptr, a, a};
    const int counts[] = {4, 4, 4, 4};
    int call = 0;
    const murmex_status status =
        murmex::run_batch_serially(session, samples, counts, 4, [&](const float *, int) {
            ++call;
            if (call == 2) {
                session.truncated = 1;
                return fill(session, "partial", MURMEX_STATUS_OUTPUT_TRUNCATED);
            }
            if (call == 3) {
                return MURMEX_STATUS_BACKEND_ERROR; // no result
            }
            return fill(session, "ok" + std::to_string(call), MURMEX_STATUS_OK);
        });
    // The batch as a whole succeeds even though some utterances did not; each outcome is found in
    // its own entry.
    EXPECT_EQ(status, MURMEX_STATUS_OK);
    ASSERT_EQ(session.batch_results.size(), 4u);
    EXPECT_EQ(session.batch_results[0].text, "ok1");
    EXPECT_EQ(session.batch_results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session.batch_results[2].text, "partial");
    EXPECT_EQ(session.batch_results[2].status, MURMEX_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(session.batch_results[3].status, MURMEX_STATUS_BACKEND_ERROR);
    // Call 3 returned without touching the session, so the text "partial" and the decode time of
    // 30 from the call before must not leak into this entry.
    EXPECT_EQ(session.batch_results[3].text, "");
    EXPECT_EQ(session.batch_results[3].decode_us, 0);
    EXPECT_EQ(session.truncated, 1) << "a truncated utterance marks the whole batch";
}

TEST(BatchDrivers, AbortStopsBeforeTheNextUtterance) {
    Session session;
    int polls = 0;
    // The first poll answers 0 and later ones 1, so one utterance runs and the second poll ends
    // the batch. The count travels through the user pointer because a lambda used as a C callback
    // cannot capture.
    session.abort_callback = [](void * user) { return ++*static_cast<int *>(user) > 1 ? 1 : 0; };
    session.abort_user_data = &polls;
    const float a[4] = {};
    const float * samples[] = {a, a, a};
    const int counts[] = {4, 4, 4};
    EXPECT_EQ(
        murmex::run_batch_serially(session, samples, counts, 3,
                                   [&](const float *, int) { return fill(session, "x", MURMEX_STATUS_OK); }),
        MURMEX_STATUS_ABORTED);
    EXPECT_EQ(session.aborted, 1);
    EXPECT_EQ(session.batch_results.size(), 1u);
}

TEST(BatchDrivers, IndexedSharesTheBatchTimes) {
    Session session;
    std::vector<float> all(30, 0.0f);
    std::vector<const float *> seen;
    EXPECT_EQ(murmex::run_batch_indexed(session, 3, all.data(), 10, 900, 301,
                                        [&](int i, const float * s) {
                                            seen.push_back(s);
                                            return fill(session, std::to_string(i), MURMEX_STATUS_OK);
                                        }),
              MURMEX_STATUS_OK);
    ASSERT_EQ(session.batch_results.size(), 3u);
    // Items lie 10 floats apart in one block, so item 2 starts at offset 20.
    EXPECT_EQ(seen[2], all.data() + 20);
    // The batch totals are divided evenly and replace the values fill() wrote: 900 / 3 is 300, and
    // 301 / 3 drops its remainder to give 100. The decode time of 30 stays with each item.
    EXPECT_EQ(session.batch_results[1].encode_us, 300);
    EXPECT_EQ(session.batch_results[1].mel_us, 100);
    EXPECT_EQ(session.batch_results[1].decode_us, 30);
}

TEST(SpeakerSegments, ActiveRunsBecomeSegments) {
    const float probs[] = {0.2f, 0.7f, 0.9f, 0.4f, 0.6f};
    std::vector<murmex::SpeakerSegmentResult> out;
    murmex::speaker_segments_from_probs(probs, 5, 1, out, 40.0);
    ASSERT_EQ(out.size(), 2u);
    // Frames 1 and 2 are active, so the segment runs from 1 * 40 to 3 * 40 ms: the end is the end
    // of the last active frame. Frame 4 is still active when the input stops and is closed at 5 *
    // 40 = 200.
    EXPECT_EQ(out[0].t0_ms, 40);
    EXPECT_EQ(out[0].t1_ms, 120);
    EXPECT_EQ(out[1].t0_ms, 160);
    EXPECT_EQ(out[1].t1_ms, 200);
    EXPECT_EQ(out[0].speaker_id, 1);
    EXPECT_TRUE(std::isnan(out[0].p));

    // Two speakers, frame-major; exactly 0.5 and NaN are inactive.
    const float two[] = {0.5f, 0.9f, std::nanf(""), 0.9f, 0.8f, 0.1f};
    out.clear();
    murmex::speaker_segments_from_probs(two, 3, 2, out, 12.5);
    ASSERT_EQ(out.size(), 2u);
    // Segments are grouped by speaker and not sorted by time: speaker 1 comes first with frame 2
    // (25 to 37.5 ms), although speaker 2 starts earlier with frames 0 and 1 (0 to 25 ms).
    EXPECT_EQ(out[0].speaker_id, 1);
    EXPECT_EQ(out[0].t0_ms, 25);
    EXPECT_EQ(out[0].t1_ms, 38) << "37.5 rounds away from zero";
    EXPECT_EQ(out[1].speaker_id, 2);
    EXPECT_EQ(out[1].t1_ms, 25);
    out.clear();
    // A negative frame count is treated as no input, and the array is not read.
    murmex::speaker_segments_from_probs(two, -1, 2, out, 40.0);
    EXPECT_TRUE(out.empty());
}
