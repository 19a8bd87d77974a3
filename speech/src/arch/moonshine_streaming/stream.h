#pragma once

// The stream session: new audio encoded window by window, every final frame kept adapted and as per-layer
// cross-attention keys and values on the host, and the whole transcript re-decoded from the first frame
// every few final frames.

#include "arch/moonshine_streaming/model.h"

#include <vector>

namespace murmex::moonshine_streaming {

inline constexpr int32_t default_decode_interval_ms = 240;

murmex_status stream_check_params(murmex_session * session, const murmex_run_params & params,
                                  const murmex_stream_params & stream_params);
murmex_status stream_begin(murmex_session * session, const murmex_run_params & params,
                           const murmex_stream_params & stream_params);
murmex_status stream_feed(murmex_session * session, const float * samples, int n_samples,
                          murmex_stream_update * update);
murmex_status stream_finalize(murmex_session * session, murmex_stream_update * update);
void stream_reset(murmex_session * session);
int accepts_ext_kind(const murmex_model * model, int slot_kind, uint32_t kind);

// Encodes frames first - 4 .. available - 1 and makes frames committed .. target - 1 final.
murmex_status flush(MoonshineStreamingSession & session, const MoonshineStreamingModel & model, int first,
                    int available, int committed, int target);
// The n adapted frames projected to every layer's cross keys and values, appended to the host vectors.
murmex_status cross_kv_proj(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                            const float * adapted, int n);
// One decode pass over every final frame: the host keys and values uploaded into the cache, then decode.
murmex_status cross_kv_commit(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                              bool dump, bool stream);
// The leading tokens the last N passes agree on (N the stream's agreement count, 3 when unset).
int32_t stable_token_count(MoonshineStreamingSession & session, const std::vector<int32_t> & ids);

} // namespace murmex::moonshine_streaming
