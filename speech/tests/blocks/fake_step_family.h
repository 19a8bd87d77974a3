#pragma once

// A scripted decoder family for the batched decoders: each utterance follows its own token-transition
// table, computed by a real one-step ggml graph on the CPU scheduler.

#include "decode/batched_greedy.h"

#include <ggml-backend.h>

#include <vector>

namespace blocks_test {

class FakeStepFamily {
public:
    // next[b][t] is utterance b's token after token t; every table has `vocab` entries.
    FakeStepFamily(int vocab, std::vector<std::vector<int32_t>> next);
    ~FakeStepFamily();
    FakeStepFamily(const FakeStepFamily &) = delete;
    FakeStepFamily & operator=(const FakeStepFamily &) = delete;

    murmex_status step(int window, murmex::EncDecStepIO & io);
    murmex::StepFunction step_function() {
        return [this](int w, murmex::EncDecStepIO & io) { return step(w, io); };
    }

    ggml_backend_sched_t sched() const { return sched_; }
    std::vector<int> windows;                                // every window a graph was built for
    int fail_window = -1;                                    // the step function fails for this window ...
    murmex_status fail_status = MURMEX_STATUS_OUT_OF_MEMORY; // ... with this status
    int mask_width_delta = 0;                                // builds a mask of the wrong width when non-zero

private:
    int vocab_;
    int batch_;
    ggml_backend_t cpu_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context * weights_ = nullptr;
    ggml_backend_buffer_t weight_buffer_ = nullptr;
    std::vector<ggml_tensor *> tables_;
    std::vector<ggml_context *> contexts_;
    std::vector<ggml_backend_buffer_t> buffers_;
};

} // namespace blocks_test
