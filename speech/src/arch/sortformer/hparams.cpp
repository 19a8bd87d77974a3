#include "arch/sortformer/sortformer.h"

namespace murmex::sortformer {

murmex_status read_hparams(const gguf_context * gguf, HParams &) {
    return gguf == nullptr ? MURMEX_STATUS_INVALID_ARGUMENT : MURMEX_STATUS_NOT_IMPLEMENTED;
}

parakeet::HParams fastconformer_hparams(const HParams &) {
    return {};
}

FrontendConfig frontend_config(const HParams &) {
    return {};
}

} // namespace murmex::sortformer
