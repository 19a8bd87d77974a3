/*
 * Feeds each slot's latest token back through one graph until no slot is running. The prefill
 * supplies the first token and its position; each step uploads tokens, positions, cache rows and
 * the whole mask, computes, then reads one next token per slot. The mask gains one open column per
 * slot as its position advances. A slot stops at the end token, on a repeating block, at the token
 * budget or at the mask width. Stopped slots stay in the batch, with their output ignored.
 */
#include "decode/causal_lm_decode.h"

#include "core/log.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace murmex::causal_lm {

namespace {
constexpr const char * label = "batched decode";
}

murmex_status batched_greedy_decode(SessionCore & session, ggml_backend_sched_t sched,
                                    const EncDecStepIO & io, int slots, int mask_width, int32_t eos,
                                    int budget, const PrefillState & prefill,
                                    std::vector<std::vector<int32_t>> & out, DecodeStats * stats,
                                    std::vector<uint8_t> * reasons) {
    const auto started = std::chrono::steady_clock::now();
    // A slot count below 1 becomes 0, so the cast cannot yield a huge size before the check below
    // rejects it.
    const size_t nb = slots > 0 ? static_cast<size_t>(slots) : 0;
    if (sched == nullptr || slots < 1 || mask_width < 1 || prefill.active.size() < nb ||
        prefill.first_token.size() < nb || prefill.position.size() < nb) {
        log(MURMEX_LOG_ERROR, "causal_lm batched decode: invalid arguments (slots=%d mask width=%d)", slots,
            mask_width);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (const murmex_status s =
            decode_detail::check_step_io(io, slots, mask_width, "causal_lm batched decode");
        s != MURMEX_STATUS_OK) {
        return s;
    }
    const size_t width = static_cast<size_t>(mask_width);
    std::vector<int32_t> tokens(nb);
    std::vector<int32_t> positions(nb);
    std::vector<int64_t> rows(nb);
    std::vector<int32_t> next(nb);
    std::vector<uint8_t> running(nb, 0);
    std::vector<uint8_t> repeated(nb, 0);
    std::vector<ggml_fp16_t> mask(nb * width, ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // A list may come seeded with the prefill's token: it counts toward the budget and the guard.
    out.resize(nb);
    // Columns up to and including the start position open, because the first step attends to the
    // row it writes itself: position 5 opens six columns. A slot whose first token is already the
    // end token never runs.
    for (size_t b = 0; b < nb; ++b) {
        tokens[b] = prefill.first_token[b];
        positions[b] = prefill.position[b];
        running[b] = prefill.active[b] != 0 && tokens[b] != eos ? 1 : 0;
        if (prefill.active[b] != 0 && positions[b] >= 0) {
            const size_t last = std::min(static_cast<size_t>(positions[b]), width - 1);
            for (size_t j = 0; j <= last; ++j) {
                mask[b * width + j] = open;
            }
        }
        // A slot that starts at or past the mask width has no row to write.
        if (positions[b] < 0 || positions[b] >= mask_width) {
            running[b] = 0;
        }
    }
    int64_t steps = 0;
    auto any_running = [&] {
        for (uint8_t r : running) {
            if (r != 0) {
                return true;
            }
        }
        return false;
    };
    while (any_running()) {
        if (decode_detail::abort_requested(session)) {
            // Leaving here or on a backend error keeps the tokens gathered so far in `out`, but
            // `stats` and `reasons` stay untouched.
            return MURMEX_STATUS_ABORTED;
        }
        for (size_t b = 0; b < nb; ++b) {
            // A slot that used up the mask rests at position mask_width while others still run.
            // With a width of 8, its position 8 becomes row 7, so the uploaded index stays in
            // range.
            rows[b] = std::clamp<int64_t>(positions[b], 0, mask_width - 1);
        }
        ggml_backend_tensor_set(io.tokens, tokens.data(), 0, nb * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, positions.data(), 0, nb * sizeof(int32_t));
        ggml_backend_tensor_set(io.kv_rows, rows.data(), 0, nb * sizeof(int64_t));
        ggml_backend_tensor_set(io.kv_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS) {
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        ggml_backend_tensor_get(io.next_tokens, next.data(), 0, nb * sizeof(int32_t));
        ++steps;
        for (size_t b = 0; b < nb; ++b) {
            if (!running[b]) {
                continue;
            }
            const int32_t t = next[b];
            tokens[b] = t;
            out[b].push_back(t);
            positions[b] += 1;
            if (positions[b] < mask_width) {
                mask[b * width + static_cast<size_t>(positions[b])] = open;
            }
            // The end token is tested first, so it wins when it also uses up the budget, and it
            // stays in the list. Length is tested after the push: a list seeded with one token and
            // a budget of 3 takes two steps.
            if (t == eos) {
                running[b] = 0;
            } else if (trim_repetition(out[b], label, MURMEX_LOG_WARN)) {
                running[b] = 0;
                repeated[b] = 1;
            } else if (static_cast<int>(out[b].size()) >= budget || positions[b] >= mask_width) {
                running[b] = 0;
            }
        }
    }
    if (stats != nullptr) {
        stats->steps = steps;
        stats->elapsed_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                .count();
    }
    std::vector<uint8_t> why(nb, end_by_eos);
    for (size_t b = 0; b < nb; ++b) {
        // A last token other than the end token means the slot was cut short. Reaching the mask
        // width, or having no row to start in, counts as the budget too; inactive slots keep
        // end_by_eos.
        if (prefill.active[b] != 0 && tokens[b] != eos) {
            if (repeated[b]) {
                why[b] = end_by_repetition;
            } else {
                why[b] = end_by_budget;
                trim_repetition_at_budget(out[b], label, MURMEX_LOG_WARN);
            }
        }
    }
    if (reasons != nullptr) {
        *reasons = std::move(why);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::causal_lm
