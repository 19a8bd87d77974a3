#pragma once

// Frees of ggml back-end objects that never throw: a failure is logged as a warning and the resource may
// leak, so a teardown always completes.

#include <ggml-backend.h>
#include <ggml.h>

namespace murmex {

void guarded_backend_free(ggml_backend_t backend);
void guarded_backend_buffer_free(ggml_backend_buffer_t buffer);
void guarded_sched_free(ggml_backend_sched_t sched);

// Frees a session's scheduler, then its compute context; both slots end null.
void free_scheduler(ggml_backend_sched_t & sched, ggml_context *& compute_ctx);

// Frees a weights buffer, then the context that describes its tensors; both slots end null.
void free_buffer_and_context(ggml_backend_buffer_t & buffer, ggml_context *& ctx);

} // namespace murmex
