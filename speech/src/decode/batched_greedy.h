#pragma once

// Greedy decoding of several utterances at once: one decoder graph advances every utterance by one token
// per step, over a self-attention window that doubles as positions advance.

#include "core/session.h"
#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace murmex {

// Filled by the family's step function; read by the decoder.
struct EncDecStepIO {
    ggml_tensor * tokens = nullptr;      // i32 × B
    ggml_tensor * positions = nullptr;   // i32 × B
    ggml_tensor * kv_rows = nullptr;     // i64 × B
    ggml_tensor * kv_mask = nullptr;     // f16 × (B × W), utterance-major
    ggml_tensor * next_tokens = nullptr; // i32 × B
    ggml_cgraph * graph = nullptr;
};

// Builds and allocates the one-token graph for all utterances over `window` cache rows.
using StepFunction = std::function<murmex_status(int window, EncDecStepIO & io)>;

// End reasons per utterance.
inline constexpr uint8_t end_by_eos = 0;
inline constexpr uint8_t end_by_budget = 1;
inline constexpr uint8_t end_by_repetition = 2;

murmex_status batched_greedy_decode(SessionCore & session, ggml_backend_sched_t sched,
                                    const StepFunction & step, std::span<const int32_t> prompt,
                                    int initial_window, int budget, int cache_cap, int32_t eos, int batch,
                                    std::span<const uint8_t> active, std::vector<std::vector<int32_t>> & out,
                                    int * steps, std::vector<uint8_t> * reasons);

// Shared with the decoder-only loop.
namespace decode_detail {
bool abort_requested(SessionCore & session);
// Status 1 (with a message) when the step tensors are missing or too small for B utterances over W rows.
murmex_status check_step_io(const EncDecStepIO & io, int batch, int window, const char * label);
} // namespace decode_detail

} // namespace murmex
