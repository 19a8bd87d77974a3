// Geometry keys of a Silero GGUF file and the checks that keep the derived sizes sound.

#include "arch/silero_vad/model.h"

#include "core/kv_readers.h"
#include "core/log.h"

namespace murmex::silero_vad {

// Every check comes before the first write, so destination is untouched on failure. It must have
// room for expected values.
murmex_status read_int_array(const gguf_context * gguf, const char * key, int32_t * destination,
                             size_t expected) {
    const int64_t id = gguf_find_key(gguf, key);
    // The order matters: the type queries need a valid id, and the element queries need an array,
    // so each test guards the next.
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(gguf, id) != GGUF_TYPE_INT32 || gguf_get_arr_n(gguf, id) != expected) {
        log(MURMEX_LOG_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", family_name, key,
            expected);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const auto * values = static_cast<const int32_t *>(gguf_get_arr_data(gguf, id));
    for (size_t i = 0; i < expected; ++i) {
        destination[i] = values[i];
    }
    return MURMEX_STATUS_OK;
}

namespace {

murmex_status invalid(const char * text) {
    log(MURMEX_LOG_ERROR, "%s: invalid hparams: %s", family_name, text);
    return MURMEX_STATUS_GGUF_LOAD_ERROR;
}

// The first failing check's text, or null.
const char * check(const Geometry & g) {
    if (g.sample_rate != 16000) {
        return "stt.frontend.sample_rate must be 16000";
    }
    if (g.n_fft < 1 || g.n_fft > 4096 || g.n_fft % 2 != 0 || g.hop < 1 || g.hop > g.n_fft) {
        return "n_fft must be even and positive, 0 < hop_length <= n_fft";
    }
    // The unsigned compare covers both bounds of context at once: -1 becomes 4294967295 and
    // exceeds any frame, which is already known to be positive.
    if (g.frame < 1 || g.frame > 16000 || static_cast<uint32_t>(g.context) > static_cast<uint32_t>(g.frame)) {
        return "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples";
    }
    // Reflection mirrors samples without repeating the edge one, so a window of 576 samples can
    // supply at most 575.
    if (g.reflect_pad < 0 || g.reflect_pad >= g.window) {
        return "reflect_pad must be in [0, context + frame)";
    }
    // At least one full STFT window has to fit.
    if (g.padded < g.n_fft) {
        return "padded frame shorter than n_fft";
    }
    // lstm_decode works in tiles of 32 over 4 * hidden gates, so hidden must be a multiple of 8:
    // 128 units make 512 gates, or 16 tiles.
    if (g.hidden < 1 || g.hidden > 4096 || g.hidden % 8 != 0) {
        return "lstm_hidden must be a positive multiple of 8";
    }
    // The first stage reads the spectrum's bins: an n_fft of 256 needs 129 channels.
    if (g.channels[0] != g.n_freq) {
        return "encoder_channels[0] must equal n_fft / 2 + 1";
    }
    // channels has one entry more than strides: stage i - 1 turns channels[i - 1] into channels[i]
    // with strides[i - 1].
    for (int i = 1; i <= n_stages; ++i) {
        if (g.channels[i] < 1 || g.channels[i] > 4096 || g.strides[i - 1] < 1) {
            return "encoder channels and strides must be positive";
        }
    }
    // The LSTM projection takes one column per frame, so no time axis may remain.
    if (g.steps[n_stages] != 1) {
        return "the encoder must end on a single time step";
    }
    return nullptr;
}

} // namespace

// Fills g in place before the checks run, so its content is not to be used when the result is an
// error.
murmex_status read_hparams(const gguf_context * gguf, Geometry & g) {
    // Each value is taken as a non-negative int32 here; the geometry checks below give the family's bounds.
    constexpr KvBound any_size = between(0, std::numeric_limits<int32_t>::max());
    KvReader kv(gguf, family_name);
    kv.u32("stt.frontend.sample_rate", g.sample_rate, any_size)
        .u32("stt.frontend.n_fft", g.n_fft, any_size)
        .u32("stt.frontend.hop_length", g.hop, any_size)
        .u32("stt.vad.frame_samples", g.frame, any_size)
        .u32("stt.silero_vad.context_samples", g.context, any_size)
        .u32("stt.silero_vad.reflect_pad", g.reflect_pad, any_size)
        .u32("stt.silero_vad.lstm_hidden", g.hidden, any_size);
    if (!kv.ok()) {
        return kv.status();
    }
    if (read_int_array(gguf, "stt.silero_vad.encoder_channels", g.channels, n_stages + 1) !=
            MURMEX_STATUS_OK ||
        read_int_array(gguf, "stt.silero_vad.encoder_strides", g.strides, n_stages) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Must run before check(), which reads window, padded, n_freq and steps; no key supplies
    // these.
    derive(g);
    if (const char * text = check(g); text != nullptr) {
        return invalid(text);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::silero_vad
