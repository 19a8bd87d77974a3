#pragma once

// Thread counts and the one parallel loop of the library.

#include <ggml-backend.h>

#include <functional>

namespace murmex {

// The CPUs this thread may run on (its affinity mask, which a process confined by taskset or a cpuset
// inherits); the machine's hardware concurrency when the mask cannot be read. At least 1.
int hardware_threads();

// The requested count when above 0 and below the hardware count, else the hardware count.
int resolve_thread_count(int requested);
int resolve_thread_count(int requested, int hardware);

// Sets the thread count on every back end of the scheduler that takes one; returns the count applied
// (below 1: min(hardware, 8)).
int set_backend_threads(ggml_backend_sched_t sched, int requested);
int backend_thread_count(int requested, int hardware);

// Threads for a graph of one decoded token: the requested count when above 0, else 1. Such a graph is
// too small to share: its threads meet at a barrier after every node, and a thread that waits there
// briefly and then sleeps (a short OpenMP spin count) costs more to wake than the node's work. Set on the
// scheduler with set_backend_threads.
int token_step_threads(int requested);

// Runs `item` for 0..n-1 on up to `threads` threads (the caller's among them), one index at a time.
// False when any item returned false. An exception surfaces after every worker has stopped: the one of
// the lowest-numbered worker that threw.
bool parallel_for(int n, int threads, const std::function<bool(int)> & item);

} // namespace murmex
