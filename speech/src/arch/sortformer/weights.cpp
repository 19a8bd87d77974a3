#include "arch/sortformer/sortformer.h"

namespace murmex::sortformer {

void SortformerWeights::free_folded() {}

murmex_status bind_conformer_tensors(ggml_context *, const parakeet::HParams &, parakeet::EncoderWeights &,
                                     std::vector<BatchNormTensors> &, const char *) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}

murmex_status bind_transformer_tensors(ggml_context *, const HParams &, HeadWeights &, const char *) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}

murmex_status load_embedded(const gguf_context *, ggml_context *, const char *, SortformerWeights &) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}

murmex_status fold_batch_norm(std::vector<ConformerLayerWeights> &, const std::vector<BatchNormTensors> &, int64_t,
                              ggml_backend_t, ggml_context **, ggml_backend_buffer_t *) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}

murmex_status fold_embedded_batch_norm(SortformerWeights &, ggml_backend_t, ggml_context **,
                                       ggml_backend_buffer_t *) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}

} // namespace murmex::sortformer
