/*
 * Works out how many threads to use, passes that number to ggml back ends, and runs index loops
 * over worker threads. Requests meet different limits: resolve_thread_count caps them at the
 * hardware count, while backend_thread_count limits only its default. In parallel_for the workers
 * share an atomic counter, so uneven items balance themselves.
 */
#include "core/threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace murmex {

int hardware_threads() {
    // hardware_concurrency counts the machine's CPUs, not the ones taskset or a cpuset leaves us; more
    // threads than those only take turns on them.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Process id 0 means the calling thread. The call can fail, for example when the kernel's mask
    // is larger than cpu_set_t.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) {
            return count;
        }
    }
    // hardware_concurrency may return 0 when the number is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

int resolve_thread_count(int requested, int hardware) {
    // On 8 CPUs, requests of 4, 16 and 0 give 4, 8 and 8.
    return (requested > 0 && requested < hardware) ? requested : hardware;
}

int resolve_thread_count(int requested) {
    return resolve_thread_count(requested, hardware_threads());
}

int backend_thread_count(int requested, int hardware) {
    // A request of 16 on 8 CPUs stays 16, while 0 on 32 CPUs gives 8.
    return requested < 1 ? std::min(hardware, 8) : requested;
}

int token_step_threads(int requested) {
    return requested > 0 ? requested : 1;
}

int set_backend_threads(ggml_backend_sched_t sched, int requested) {
    const int count = backend_thread_count(requested, hardware_threads());
    if (sched == nullptr) {
        return count;
    }
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
        ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
        if (reg == nullptr) {
            continue;
        }
        // The setter is looked up by name because not every back end offers one; those without it
        // are skipped.
        auto * set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (set_threads != nullptr) {
            set_threads(backend, count);
        }
    }
    return count;
}

// Items run concurrently and must tolerate that. A false result is remembered but does not stop
// the remaining indices.
bool parallel_for(int n, int threads, const std::function<bool(int)> & item) {
    if (n < 1) {
        return true;
    }
    if (threads < 1) {
        threads = hardware_threads();
    }
    const int workers = std::min(threads, n);
    std::atomic<int> next{0};
    std::atomic<bool> result{true};
    const auto loop = [&] {
        for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
            if (!item(i)) {
                result.store(false);
            }
        }
    };
    if (workers == 1) {
        loop();
        return result.load();
    }
    // An exception leaving a std::thread would terminate the process, so each worker stores its
    // own in a separate slot, which needs no lock.
    std::vector<std::exception_ptr> failures(static_cast<size_t>(workers));
    const auto worker = [&](int index) {
        try {
            loop();
        } catch (...) {
            failures[static_cast<size_t>(index)] = std::current_exception();
        }
    };
    std::vector<std::thread> started;
    std::exception_ptr start_failure;
    for (int w = 1; w < workers; ++w) {
        try {
            started.emplace_back(worker, w);
        } catch (...) {
            start_failure = std::current_exception();
            break;
        }
    }
    // If a thread could not start, the caller skips its own share, but the threads already running
    // must still be joined before the error is rethrown.
    if (!start_failure) {
        worker(0);
    }
    for (auto & thread : started) {
        thread.join();
    }
    if (start_failure) {
        std::rethrow_exception(start_failure);
    }
    for (const auto & failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    return result.load();
}

} // namespace murmex
