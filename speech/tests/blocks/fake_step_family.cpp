/*
 * Simulates a decoder whose next token depends only on the current one. The constructor writes one
 * vocab by vocab one-hot table per utterance, and step builds a small graph that looks up each
 * utterance's row and takes the argmax. The decoder under test writes the input tensors that step
 * hands out and runs the graph on the shared scheduler. That scheduler is reset for each new
 * graph, so only the latest graph is ready to run, while contexts and side buffers are kept until
 * destruction.
 */
#include "fake_step_family.h"

#include <ggml-cpu.h>

namespace blocks_test {

FakeStepFamily::FakeStepFamily(int vocab, std::vector<std::vector<int32_t>> next)
    : vocab_(vocab), batch_(static_cast<int>(next.size())) {
    cpu_ = ggml_backend_cpu_init();
    sched_ = ggml_backend_sched_new(&cpu_, nullptr, 1, 1024, false, false);
    // The context holds tensor descriptions without data, so storage arrives in one go from the
    // backend allocation after all tables have been created.
    ggml_init_params params{ggml_tensor_overhead() * (next.size() + 1), nullptr, true};
    weights_ = ggml_init(params);
    for (size_t b = 0; b < next.size(); ++b) {
        tables_.push_back(ggml_new_tensor_2d(weights_, GGML_TYPE_F32, vocab, vocab));
    }
    weight_buffer_ = ggml_backend_alloc_ctx_tensors(weights_, cpu_);
    for (size_t b = 0; b < next.size(); ++b) {
        // Row t is the one-hot logit vector of the next token.
        std::vector<float> logits(static_cast<size_t>(vocab) * vocab, 0.0f);
        for (int t = 0; t < vocab; ++t) {
            // With a vocabulary of 200, token 150 followed by 1 sets element 150 * 200 + 1 =
            // 30001. The single 1 in a row of zeros leaves argmax no tie.
            logits[static_cast<size_t>(t) * vocab + next[b][static_cast<size_t>(t)]] = 1.0f;
        }
        ggml_backend_tensor_set(tables_[b], logits.data(), 0, logits.size() * sizeof(float));
    }
}

// The CPU backend goes last because the buffers and the scheduler were created on it.
FakeStepFamily::~FakeStepFamily() {
    for (ggml_backend_buffer_t b : buffers_) {
        ggml_backend_buffer_free(b);
    }
    for (ggml_context * c : contexts_) {
        ggml_free(c);
    }
    ggml_backend_buffer_free(weight_buffer_);
    ggml_free(weights_);
    ggml_backend_sched_free(sched_);
    ggml_backend_free(cpu_);
}

murmex_status FakeStepFamily::step(int window, murmex::EncDecStepIO & io) {
    // Recorded before the failure check, so a window that is made to fail also appears in the
    // list.
    windows.push_back(window);
    if (window == fail_window) {
        return fail_status;
    }
    ggml_init_params side_params{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context * side = ggml_init(side_params);
    contexts_.push_back(side);
    // Inputs the scripted tables ignore live in their own buffer, so the decoder can still write them.
    io.positions = ggml_new_tensor_1d(side, GGML_TYPE_I32, batch_);
    io.kv_rows = ggml_new_tensor_1d(side, GGML_TYPE_I64, batch_);
    io.kv_mask = ggml_new_tensor_2d(side, GGML_TYPE_F16, window + mask_width_delta, batch_);
    buffers_.push_back(ggml_backend_alloc_ctx_tensors(side, cpu_));

    ggml_init_params params{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(params);
    contexts_.push_back(ctx);
    io.tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch_);
    ggml_set_input(io.tokens);
    ggml_tensor * logits = nullptr;
    for (int b = 0; b < batch_; ++b) {
        // A view of one element, b * 4 bytes into the token tensor, makes each utterance index its
        // own table.
        ggml_tensor * one = ggml_view_1d(ctx, io.tokens, 1, static_cast<size_t>(b) * sizeof(int32_t));
        ggml_tensor * row = ggml_get_rows(ctx, tables_[static_cast<size_t>(b)], one);
        // Joining along dimension 1 gives one row of logits per utterance, in batch order, so the
        // argmax returns one token for each.
        logits = logits == nullptr ? row : ggml_concat(ctx, logits, row, 1);
    }
    io.next_tokens = ggml_argmax(ctx, logits);
    ggml_set_output(io.next_tokens);
    io.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(io.graph, io.next_tokens);
    // The scheduler still holds the previous window's allocation, which must be dropped before
    // another graph is allocated.
    ggml_backend_sched_reset(sched_);
    if (!ggml_backend_sched_alloc_graph(sched_, io.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

} // namespace blocks_test
