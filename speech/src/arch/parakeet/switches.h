#pragma once

// The convolution switch bytes the pre-encoder and the blocks take, computed as the encoder graphs do.

#include "blocks/conformer.h"
#include "core/env.h"

#include <cstring>

namespace murmex::parakeet {

inline conformer::SwitchBytes convolution_switches(const char * backend_name, bool causal, bool kestrel) {
    const bool metal = backend_name != nullptr && (std::strstr(backend_name, "Metal") != nullptr ||
                                                   std::strstr(backend_name, "metal") != nullptr);
    conformer::SwitchBytes sw;
    sw.direct_pw_conv = use_direct_pw_conv(backend_name) ? 1 : 0;
    sw.direct_conv0 = 1;
    sw.direct_dw_conv = env_switch("MURMEX_CONV_DIRECT_DW", "MURMEX_CONV_NO_DIRECT_DW", true) ? 1 : 0;
    sw.direct_dw_pre_encode = env_switch("MURMEX_CONV_DIRECT_DW", "MURMEX_CONV_NO_DIRECT_DW", !metal) ? 1 : 0;
    sw.causal = causal ? 1 : 0;
    sw.kestrel_s2 = kestrel ? 1 : 0;
    sw.kestrel_s3 = kestrel ? 1 : 0;
    return sw;
}

} // namespace murmex::parakeet
