#include "arch/sortformer/sortformer.h"

namespace murmex::sortformer {

DiarizerState::~DiarizerState() {
    if (ctx != nullptr) {
        ggml_free(ctx);
    }
}

murmex_status stream_diarize(DiarizerState &, const SortformerWeights &, const char *, ggml_backend_sched_t, int,
                             const StreamConfig &, const float *, int, int, SessionCore *) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}

ggml_tensor * build_transformer_block(ggml_context *, const TransformerLayerWeights &, ggml_tensor *, int, int,
                                      int) {
    return nullptr;
}

} // namespace murmex::sortformer
