/*
 * Gives the session a decoder cache for n_cross encoder frames, rewinding the present one if it
 * fits and otherwise freeing and allocating it.
 */
#include "arch/moonshine_streaming/model.h"

#include "core/backend_teardown.h"
#include "core/log.h"

namespace murmex::moonshine_streaming {

murmex_status ensure_kv_cache(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                              int n_cross) {
    KvCache & kv = session.kv;
    const int type = session.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // A cache left in the batched layout by a batch run is made anew.
    if (kv.buffer != nullptr && kv.n_cross == n_cross && kv.batch == 1) {
        // The old contents stay in memory but no longer count: decoding restarts at position 0,
        // and cross_ready blocks decode until the cross-attention part is filled for the new
        // audio.
        kv.n_past = kv.n_past_copy = 0;
        kv.cross_ready = false;
        return MURMEX_STATUS_OK;
    }
    kv_cache_free(kv);
    const HParams & hp = model.hparams;
    const int n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
    if (!kv_cache_init(kv, model.primary_backend, n_ctx, n_cross, hp.dec_d_model, hp.dec_n_layers, type)) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming: KV cache allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine_streaming
