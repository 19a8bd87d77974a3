#include "arch/sortformer/sortformer.h"

namespace murmex::sortformer {

StreamConfig resolve_stream_config(const HParams &, int) {
    return {};
}

murmex_status check_stream_config(const StreamConfig &, int32_t, const char *) {
    return MURMEX_STATUS_NOT_IMPLEMENTED;
}

} // namespace murmex::sortformer
