#pragma once

// The stream functions as the speech library will export them; the fake library defines them, so the
// binding's own stream code runs in the fake build.

#include <murmex.h>

extern "C" {
murmex_status murmex_stream_begin(murmex_session * session, const murmex_run_params * params,
                                  const murmex_stream_params * stream_params);
murmex_status murmex_stream_feed(murmex_session * session, const float * samples, int n_samples,
                                 murmex_stream_update * update);
murmex_status murmex_stream_finalize(murmex_session * session, murmex_stream_update * update);
void murmex_stream_reset(murmex_session * session);
int murmex_stream_get_state(const murmex_session * session);
murmex_status murmex_stream_get_text(const murmex_session * session, murmex_stream_text * text);
}
