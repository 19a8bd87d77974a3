/*
 * Puts a set of tensors into one temporary backend buffer and undoes that on destruction. The
 * constructor sums the padded sizes, allocates once and places the tensors in turn; a failure at
 * either step leaves no buffer, which is what placed() reports.
 */
#include "core/staged_weights.h"

#include "core/backend_teardown.h"

#include <ggml-alloc.h>

#include <utility>

namespace murmex {

StagedWeights::StagedWeights(std::vector<ggml_tensor *> tensors, ggml_backend_t backend)
    : tensors_(std::move(tensors)) {
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    const size_t align = ggml_backend_buft_get_alignment(buft);
    // Starts with one spare alignment unit: with alignment 32, tensors of 100 and 40 bytes need 32
    // + 128 + 64 = 224.
    size_t size = align;
    for (const ggml_tensor * t : tensors_) {
        size += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), align);
    }
    buffer_ = ggml_backend_buft_alloc_buffer(buft, size);
    if (buffer_ == nullptr) {
        return;
    }
    ggml_tallocr alloc = ggml_tallocr_new(buffer_);
    for (ggml_tensor * t : tensors_) {
        if (ggml_tallocr_alloc(&alloc, t) != GGML_STATUS_SUCCESS) {
            release();
            return;
        }
    }
}

StagedWeights::~StagedWeights() {
    release();
}

void StagedWeights::release() {
    for (ggml_tensor * t : tensors_) {
        // Only tensors placed in this buffer are detached, which matters after a placement that
        // stopped halfway.
        if (t != nullptr && buffer_ != nullptr && t->buffer == buffer_) {
            t->data = nullptr;
            t->buffer = nullptr;
        }
    }
    if (buffer_ != nullptr) {
        guarded_backend_buffer_free(buffer_);
        buffer_ = nullptr;
    }
}

} // namespace murmex
