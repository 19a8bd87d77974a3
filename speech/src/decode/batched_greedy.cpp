/*
 * Decodes a batch of utterances greedily in lockstep: at each step all of them process the same
 * position, and the graph itself returns the next token for each. The shared prompt is fed first,
 * one token per step, then each utterance's own last token until all have ended, the budget is
 * spent or the cache is full. Decoder keeps the input arrays and the current graph. Its grow must
 * precede run_step for a position, since the mask needs a column for it.
 */
#include "decode/batched_greedy.h"

#include "core/log.h"
#include "decode/repetition_guard.h"

#include <cmath>
#include <utility>

namespace murmex {

namespace decode_detail {

// Polled before each step, so an abort takes effect between graph runs and is also recorded in the
// session.
bool abort_requested(SessionCore & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

// Token, position, row and result tensors may be larger than the batch, but the mask must match
// exactly, because it is uploaded whole and its rows are laid out by the window width.
murmex_status check_step_io(const EncDecStepIO & io, int batch, int window, const char * label) {
    const auto holds = [](const ggml_tensor * t, ggml_type type, int64_t n) {
        return t != nullptr && t->type == type && ggml_nelements(t) >= n;
    };
    const int64_t b = batch;
    if (io.graph == nullptr || !holds(io.tokens, GGML_TYPE_I32, b) ||
        !holds(io.positions, GGML_TYPE_I32, b) || !holds(io.kv_rows, GGML_TYPE_I64, b) ||
        !holds(io.next_tokens, GGML_TYPE_I32, b) || io.kv_mask == nullptr ||
        io.kv_mask->type != GGML_TYPE_F16 || ggml_nelements(io.kv_mask) != b * window) {
        log(MURMEX_LOG_ERROR, "%s: step tensors do not fit %d utterances over %d cache rows", label, batch,
            window);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    return MURMEX_STATUS_OK;
}

} // namespace decode_detail

namespace {

constexpr const char * label = "batched decode";

struct Decoder {
    Decoder(SessionCore & s, ggml_backend_sched_t sc, const StepFunction & st, int b, int k)
        : session(s), sched(sc), step(st), batch(b), cap(k) {}

    SessionCore & session;
    ggml_backend_sched_t sched;
    const StepFunction & step;
    int batch;
    int cap;
    int window = 0;
    EncDecStepIO io;
    // One row of window values per utterance: 0 lets attention see a cache position, minus
    // infinity hides it.
    std::vector<ggml_fp16_t> mask;
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
    std::vector<int64_t> rows;
    std::vector<int32_t> next;
    int steps = 0;

    // The step function fills io with a graph for w columns; its tensors are checked before
    // anything is written to them.
    murmex_status build(int w) {
        murmex_status status = step(w, io);
        if (status == MURMEX_STATUS_OK) {
            status = decode_detail::check_step_io(io, batch, w, label);
        }
        return status;
    }

    // The window grows by doubling (capped at the cache) once position i no longer fits.
    murmex_status grow(int i) {
        if (i < window) {
            return MURMEX_STATUS_OK;
        }
        int w = window;
        // With a window of 8 and a cap of 20, position 8 gives 16 and position 16 gives 20 instead
        // of 32.
        while (w <= i && w < cap) {
            w = w * 2 > cap ? cap : w * 2;
        }
        // The window is already at the cap; the decode loop stops before a position reaches that
        // limit.
        if (w == window) {
            return MURMEX_STATUS_OK;
        }
        // Rows change their stride with the width, so the mask is laid out anew. Positions before
        // i are open for every utterance, finished ones included, because all of them wrote those
        // cache rows; run_step opens i itself.
        std::vector<ggml_fp16_t> grown(static_cast<size_t>(batch) * w, ggml_fp32_to_fp16(-INFINITY));
        for (int b = 0; b < batch; ++b) {
            for (int j = 0; j < i; ++j) {
                grown[static_cast<size_t>(b) * w + j] = ggml_fp32_to_fp16(0.0f);
            }
        }
        mask.swap(grown);
        window = w;
        const murmex_status status = build(w);
        if (status == MURMEX_STATUS_OUT_OF_MEMORY) {
            log(MURMEX_LOG_ERROR, "batched decode: step graph allocation failed — out of memory. Lower "
                                  "murmex_session_params.n_ctx or the batch size.");
        }
        return status;
    }

    // The caller must have set tokens for the whole batch. Every utterance writes cache row i, and
    // the complete inputs are uploaded each time, as a newly built graph has none of them.
    murmex_status run_step(int i) {
        const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
        for (int b = 0; b < batch; ++b) {
            positions[static_cast<size_t>(b)] = i;
            rows[static_cast<size_t>(b)] = i;
            mask[static_cast<size_t>(b) * window + i] = open;
        }
        ggml_backend_tensor_set(io.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io.kv_rows, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(io.kv_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const ggml_status status = ggml_backend_sched_graph_compute(sched, io.graph);
        if (status != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "batched decode: step compute failed (%d)", static_cast<int>(status));
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        ggml_backend_tensor_get(io.next_tokens, next.data(), 0, next.size() * sizeof(int32_t));
        ++steps;
        return MURMEX_STATUS_OK;
    }
};

} // namespace

murmex_status batched_greedy_decode(SessionCore & session, ggml_backend_sched_t sched,
                                    const StepFunction & step, std::span<const int32_t> prompt,
                                    int initial_window, int budget, int cache_cap, int32_t eos, int batch,
                                    std::span<const uint8_t> active, std::vector<std::vector<int32_t>> & out,
                                    int * steps, std::vector<uint8_t> * reasons) {
    const int n = static_cast<int>(prompt.size());
    // The prompt phase does not look at the cap, and the window and mask must fit the cache.
    if (sched == nullptr || !step || batch < 1 || active.size() < static_cast<size_t>(batch) || n < 1 ||
        n >= cache_cap || initial_window < 1 || initial_window > cache_cap) {
        log(MURMEX_LOG_ERROR,
            "batched decode: invalid arguments (prompt=%d window=%d cap=%d batch=%d active=%zu)", n,
            initial_window, cache_cap, batch, active.size());
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    Decoder d{session, sched, step, batch, cache_cap};
    murmex_status status = d.build(initial_window);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    const size_t nb = static_cast<size_t>(batch);
    // grow compares positions with this width, so it must agree with the graph just built and the
    // mask below.
    d.window = initial_window;
    d.mask.assign(nb * initial_window, ggml_fp32_to_fp16(-INFINITY));
    d.tokens.assign(nb, 0);
    d.positions.assign(nb, 0);
    d.rows.assign(nb, 0);
    d.next.assign(nb, 0);
    std::vector<int32_t> last(nb, 0);
    std::vector<uint8_t> done(nb, 0);
    std::vector<uint8_t> repeated(nb, 0);
    out.assign(nb, {});
    for (size_t b = 0; b < nb; ++b) {
        // Inactive utterances count as finished from the start: they occupy their place in the
        // batch but their output stays empty.
        done[b] = active[b] == 0 ? 1 : 0;
    }
    // Collects one prediction per unfinished utterance. The end token is not stored, and with the
    // guard on, a trimmed repetition ends the utterance as well.
    auto take_next = [&](bool guard) {
        for (size_t b = 0; b < nb; ++b) {
            if (done[b]) {
                continue;
            }
            const int32_t t = d.next[b];
            last[b] = t;
            if (t == eos) {
                done[b] = 1;
                continue;
            }
            out[b].push_back(t);
            if (guard && trim_repetition(out[b], label, MURMEX_LOG_WARN)) {
                done[b] = 1;
                repeated[b] = 1;
            }
        }
    };

    for (int i = 0; i < n; ++i) {
        // An abort returns with the tokens gathered so far in out, but steps and reasons are not
        // written.
        if (decode_detail::abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        if ((status = d.grow(i)) != MURMEX_STATUS_OK) {
            return status;
        }
        // All utterances get the same prompt token. Predictions made before the last prompt
        // position are overwritten unread.
        d.tokens.assign(nb, prompt[static_cast<size_t>(i)]);
        if ((status = d.run_step(i)) != MURMEX_STATUS_OK) {
            return status;
        }
    }
    // The last prompt step already predicts the first output token, so even a budget of 0 or 1
    // yields one prediction.
    take_next(false);

    if (budget >= 2) {
        // With a prompt of 4 and a budget of 3, positions 4 and 5 run, which makes three
        // predictions with the one from the prompt.
        for (int i = n; i <= n + budget - 2; ++i) {
            if (decode_detail::abort_requested(session)) {
                return MURMEX_STATUS_ABORTED;
            }
            bool all_done = true;
            for (uint8_t x : done) {
                all_done = all_done && x != 0;
            }
            if (all_done || i >= cache_cap) {
                break;
            }
            if ((status = d.grow(i)) != MURMEX_STATUS_OK) {
                return status;
            }
            for (size_t b = 0; b < nb; ++b) {
                // Finished utterances still need an input to keep the batch shape; they get the
                // end token and their predictions are ignored.
                d.tokens[b] = done[b] ? eos : last[b];
            }
            if ((status = d.run_step(i)) != MURMEX_STATUS_OK) {
                return status;
            }
            take_next(true);
        }
    }

    if (steps != nullptr) {
        *steps = d.steps;
    }
    // Inactive utterances keep this default reason.
    std::vector<uint8_t> why(nb, end_by_eos);
    for (size_t b = 0; b < nb; ++b) {
        if (active[b] == 0) {
            continue;
        }
        // Repetition is tested first because such an utterance is also marked done, which would
        // otherwise read as a normal end.
        if (repeated[b]) {
            why[b] = end_by_repetition;
        } else if (!done[b]) {
            // Covers a full cache as well as a spent budget.
            why[b] = end_by_budget;
            trim_repetition_at_budget(out[b], label, MURMEX_LOG_WARN);
        }
    }
    if (reasons != nullptr) {
        *reasons = std::move(why);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex
