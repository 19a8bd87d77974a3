// Geometry keys of an ECAPA-TDNN file and the checks that keep every derived size sound.

#include "arch/ecapa_tdnn/model.h"

#include "core/kv_readers.h"
#include "core/log.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace murmex::ecapa_tdnn {

namespace {

// Reflect padding beyond this would only ever meet inputs far longer than the 30 s a run takes.
constexpr int64_t max_pad = int64_t{1} << 16;

// The one status for a bad file; check and read_stage_array log the reason before returning it.
murmex_status fail() {
    return MURMEX_STATUS_GGUF_LOAD_ERROR;
}

// Values above INT32_MAX become INT32_MAX, so that the positivity checks below see them as large.
int32_t narrow(uint32_t v) {
    // A plain cast would turn 4294967295 into -1; this gives 2147483647.
    return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX));
}

// Copies one value per stage into destination, which must have room for n_stages entries. Nothing
// is written unless the array has exactly that length.
murmex_status read_stage_array(const gguf_context * gguf, const char * key, int32_t * destination) {
    std::vector<int32_t> values;
    if (kv_try_i32_array(gguf, key, values) != 1) {
        log(MURMEX_LOG_ERROR, "%s: required KV \"%s\" missing or not an int32 array", family_name, key);
        return fail();
    }
    if (values.size() != n_stages) {
        log(MURMEX_LOG_ERROR, "%s: KV \"%s\" has %zu entries, expected %zu", family_name, key, values.size(),
            static_cast<size_t>(n_stages));
        return fail();
    }
    std::copy(values.begin(), values.end(), destination);
    return MURMEX_STATUS_OK;
}

// Tests the geometry in an order where later checks lean on earlier ones: kernels and dilations
// are known to be positive before the padding is worked out from them.
murmex_status check(const Geometry & g) {
    if (g.sample_rate != 16000) {
        log(MURMEX_LOG_ERROR, "%s: stt.frontend.sample_rate is %d; only 16000 is supported", family_name,
            g.sample_rate);
        return fail();
    }
    if (g.n_fft < 1 || g.hop < 1 || g.win < 1 || g.n_mels < 1) {
        log(MURMEX_LOG_ERROR,
            "%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
            family_name, g.n_fft, g.hop, g.win, g.n_mels);
        return fail();
    }
    if (g.win > g.n_fft) {
        log(MURMEX_LOG_ERROR, "%s: frontend win_length (%d) > n_fft (%d)", family_name, g.win, g.n_fft);
        return fail();
    }
    if (g.window != "hamming_periodic" || g.pad_mode != "constant" || g.normalize != "sentence_mean") {
        log(MURMEX_LOG_ERROR, "%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", family_name,
            g.window.c_str(), g.pad_mode.c_str(), g.normalize.c_str());
        return fail();
    }
    for (int i = 0; i < n_stages; ++i) {
        // An odd kernel makes k - 1 even, so the padding is the same whole number on both sides: k
        // = 5 with d = 2 pads 4 frames each.
        if (g.kernels[i] < 1 || g.kernels[i] % 2 == 0 || g.dilations[i] < 1) {
            log(MURMEX_LOG_ERROR, "%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)",
                family_name, i, g.kernels[i], g.dilations[i]);
            return fail();
        }
    }
    // The graph computes this stage as plain products per frame, with no taps or padding, so it
    // cannot express a wider kernel.
    if (g.kernels[4] != 1 || g.dilations[4] != 1) {
        log(MURMEX_LOG_ERROR, "%s: MFA stage must be k=1 d=1, got k=%d d=%d", family_name, g.kernels[4],
            g.dilations[4]);
        return fail();
    }
    for (int i = 0; i < n_stages - 1; ++i) {
        // Widened to 64 bits before multiplying, because both factors may be near INT32_MAX and
        // their product would overflow 32 bits. The last stage is left out, as k = 1 needs no
        // padding.
        const int64_t pad = int64_t{g.dilations[i]} * (g.kernels[i] - 1) / 2;
        if (pad > max_pad) {
            log(MURMEX_LOG_ERROR, "%s: stage %d reflect padding %lld exceeds %lld (k=%d d=%d)", family_name, i,
                static_cast<long long>(pad), static_cast<long long>(max_pad), g.kernels[i], g.dilations[i]);
            return fail();
        }
    }
    // Each block adds its input to its output, which works only when the channel counts match.
    for (int i = 1; i <= n_res2_blocks; ++i) {
        if (g.channels[i] != g.channels[0]) {
            log(MURMEX_LOG_ERROR, "%s: channels[%d] = %d differs from channels[0] = %d", family_name, i,
                g.channels[i], g.channels[0]);
            return fail();
        }
    }
    // The aggregation stage takes the outputs of three blocks, so 1024 block channels require 3072
    // here. The product is 64-bit because channels[0] has no upper limit at this point.
    if (int64_t{g.channels[4]} != 3 * int64_t{g.channels[0]}) {
        log(MURMEX_LOG_ERROR, "%s: MFA channels %d must equal %d x block channels %d", family_name,
            g.channels[4], 3, g.channels[0]);
        return fail();
    }
    // The graph loops over the constant res2net_scale, so the file has to agree with it. A
    // remainder would leave channels that belong to no chunk: 1024 channels at scale 8 give chunks
    // of 128, while 1020 do not divide.
    if (g.channels[0] < 1 || g.scale != res2net_scale || g.channels[0] % res2net_scale != 0) {
        log(MURMEX_LOG_ERROR, "%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", family_name,
            res2net_scale, g.scale, g.channels[0]);
        return fail();
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// Reads the keys into g one after another and checks them together at the end. A failure can leave
// g partly filled, so the caller should discard it then. The label count is not read here; it
// follows from the label table.
murmex_status read_hparams(const gguf_context * gguf, Geometry & g) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const char * tag = family_name;
    struct U32Key {
        const char * key;
        int32_t * out;
    };
    const U32Key u32_keys[] = {
        {"stt.frontend.sample_rate", &g.sample_rate},
        {"stt.frontend.n_fft", &g.n_fft},
        {"stt.frontend.hop_length", &g.hop},
        {"stt.frontend.win_length", &g.win},
        {"stt.frontend.num_mels", &g.n_mels},
        {"stt.ecapa_tdnn.res2net_scale", &g.scale},
        {"stt.ecapa_tdnn.se_channels", &g.se},
        {"stt.ecapa_tdnn.attention_channels", &g.attention},
        {"stt.ecapa_tdnn.embedding_dim", &g.embedding},
        {"stt.ecapa_tdnn.classifier_hidden", &g.hidden},
    };
    // Values pass through narrow before they are stored, so a huge one stays positive and reaches
    // the checks as such.
    for (const U32Key & k : u32_keys) {
        uint32_t v = 0;
        if (kv_require_u32(gguf, k.key, tag, v) != MURMEX_STATUS_OK) {
            return fail();
        }
        *k.out = narrow(v);
    }
    // The chain stops at the first key that fails, and the keys after it are not read.
    if (kv_require_string(gguf, "stt.frontend.window", tag, g.window) != MURMEX_STATUS_OK ||
        kv_require_string(gguf, "stt.frontend.pad_mode", tag, g.pad_mode) != MURMEX_STATUS_OK ||
        kv_require_f32(gguf, "stt.frontend.log_clamp_min", tag, g.log_clamp) != MURMEX_STATUS_OK ||
        kv_require_f32(gguf, "stt.frontend.top_db", tag, g.top_db) != MURMEX_STATUS_OK ||
        kv_require_string(gguf, "stt.frontend.normalize", tag, g.normalize) != MURMEX_STATUS_OK ||
        kv_require_f32(gguf, "stt.ecapa_tdnn.asp_eps", tag, g.asp_eps) != MURMEX_STATUS_OK ||
        kv_require_f32(gguf, "stt.ecapa_tdnn.classifier_leaky_slope", tag, g.leaky_slope) != MURMEX_STATUS_OK) {
        return fail();
    }
    if (read_stage_array(gguf, "stt.ecapa_tdnn.channels", g.channels) != MURMEX_STATUS_OK ||
        read_stage_array(gguf, "stt.ecapa_tdnn.kernel_sizes", g.kernels) != MURMEX_STATUS_OK ||
        read_stage_array(gguf, "stt.ecapa_tdnn.dilations", g.dilations) != MURMEX_STATUS_OK) {
        return fail();
    }
    // Runs last because the checks compare values from different keys, such as win with n_fft and
    // channels with scale.
    return check(g);
}

} // namespace murmex::ecapa_tdnn
