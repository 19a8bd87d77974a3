/*
 * Releases ggml back ends, buffers and schedulers without letting an exception escape, so
 * destructors can call it. Each guarded function skips null and passes its release call to one
 * shared wrapper, which logs what was thrown and carries on. The two combined functions build on
 * these and also clear the caller's handles.
 */
#include "core/backend_teardown.h"

#include "core/env.h"
#include "core/log.h"

#include <exception>
#include <stdexcept>

namespace murmex {
namespace {

template <class Free> void contained(const char * function, Free && free_it) noexcept {
    try {
        free_it();
        // Tested after the release has run, so the injected fault exercises the handlers without
        // leaking the resource.
        if (getenv_nonempty("MURMEX_TEST_TEARDOWN_THROW") != nullptr) {
            throw std::runtime_error("MURMEX_TEST_TEARDOWN_THROW fault injection");
        }
    } catch (const std::exception & e) {
        log(MURMEX_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", function,
            e.what());
    } catch (...) {
        log(MURMEX_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
            function);
    }
}

} // namespace

void guarded_backend_free(ggml_backend_t backend) {
    if (backend != nullptr) {
        contained("ggml_backend_free", [&] { ggml_backend_free(backend); });
    }
}

void guarded_backend_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer != nullptr) {
        contained("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
    }
}

void guarded_sched_free(ggml_backend_sched_t sched) {
    if (sched != nullptr) {
        contained("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
    }
}

// Frees the scheduler before the context. Both handles are taken by reference and set to null, so
// a second call does nothing.
void free_scheduler(ggml_backend_sched_t & sched, ggml_context *& compute_ctx) {
    guarded_sched_free(sched);
    sched = nullptr;
    if (compute_ctx != nullptr) {
        ggml_free(compute_ctx);
        compute_ctx = nullptr;
    }
}

void free_buffer_and_context(ggml_backend_buffer_t & buffer, ggml_context *& ctx) {
    guarded_backend_buffer_free(buffer);
    // Cleared even if the release threw, so it is not attempted twice.
    buffer = nullptr;
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
}

} // namespace murmex
