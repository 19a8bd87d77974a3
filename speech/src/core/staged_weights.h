#pragma once

// Weights the file holds in a form the model rearranges at load: placed in a buffer of their own before the
// model's weights buffer is allocated (which then leaves them out), read once the file's data is loaded,
// and released when the staging goes, so the model does not keep both forms.

#include <ggml-backend.h>
#include <ggml.h>

#include <vector>

namespace murmex {

class StagedWeights {
public:
    // Places `tensors` (not yet allocated) in one buffer of `backend`'s default type; when it cannot be
    // had, nothing is placed and placed() is false.
    StagedWeights(std::vector<ggml_tensor *> tensors, ggml_backend_t backend);
    // Detaches the tensors from their data and frees the buffer; no handle to them may be used after.
    ~StagedWeights();
    StagedWeights(const StagedWeights &) = delete;
    StagedWeights & operator=(const StagedWeights &) = delete;

    bool placed() const { return buffer_ != nullptr; }

private:
    void release();

    std::vector<ggml_tensor *> tensors_;
    ggml_backend_buffer_t buffer_ = nullptr;
};

} // namespace murmex
