#include "arch/sortformer/sortformer.h"
#include "core/arch_ops.h"
#include "core/log.h"

namespace murmex::sortformer {

namespace {

murmex_status load_model(GgufFile &, const murmex_model_load_params &, murmex_model **) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}

} // namespace

const ArchOps ops = {
    family_name, load_model, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,     nullptr,    nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace murmex::sortformer
