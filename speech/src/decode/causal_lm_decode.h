#pragma once

// Batched greedy decoding for decoder-only language models: after each slot's prompt is in the cache, one
// step graph (built once for the whole decode) advances every running slot by one token.

#include "decode/batched_greedy.h"

#include <cstdint>
#include <vector>

namespace murmex::causal_lm {

// Per slot: whether it decodes, the token the prefill predicted and its position (the first free row).
struct PrefillState {
    std::vector<uint8_t> active;
    std::vector<int32_t> first_token;
    std::vector<int32_t> position;
};

struct DecodeStats {
    int64_t steps = 0;
    int64_t elapsed_us = 0;
};

// The step tensors' mask holds B × mask_width; positions at or past mask_width stop a slot.
murmex_status batched_greedy_decode(SessionCore & session, ggml_backend_sched_t sched,
                                    const EncDecStepIO & io, int slots, int mask_width, int32_t eos,
                                    int budget, const PrefillState & prefill,
                                    std::vector<std::vector<int32_t>> & out, DecodeStats * stats,
                                    std::vector<uint8_t> * reasons);

} // namespace murmex::causal_lm
