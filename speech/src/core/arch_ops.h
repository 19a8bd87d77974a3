#pragma once

// The table of operations a model family plugs into the core. One static, immutable table per family;
// a null slot means the family does not offer that operation.

#include "murmex.h"

#include <cstdint>

namespace murmex {

class GgufFile;
// Sub-tables of the auxiliary roles; each auxiliary family defines its own.
struct DiarizeOps;
struct LangidOps;
struct VadOps;

struct ArchOps {
    const char * name;
    murmex_status (*load)(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
    murmex_status (*init_context)(murmex_model * model, const murmex_session_params * params,
                                  murmex_session ** out);
    murmex_status (*run)(murmex_session * session, const float * samples, int n_samples,
                         const murmex_run_params & params);
    murmex_status (*run_batch)(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n_utterances, const murmex_run_params & params);
    murmex_status (*stream_check)(murmex_session * session, const murmex_run_params & params,
                                  const murmex_stream_params & stream_params);
    murmex_status (*stream_begin)(murmex_session * session, const murmex_run_params & params,
                                  const murmex_stream_params & stream_params);
    murmex_status (*stream_feed)(murmex_session * session, const float * samples, int n_samples,
                                 murmex_stream_update * update);
    murmex_status (*stream_finalize)(murmex_session * session, murmex_stream_update * update);
    void (*stream_reset)(murmex_session * session);
    int (*accepts_ext_kind)(const murmex_model * model, int slot_kind, uint32_t kind);
    murmex_status (*check_run_params)(murmex_session * session, const murmex_run_params & params);
    const DiarizeOps * diarize;
    const LangidOps * langid;
    const VadOps * vad;
};

// The name for messages: "(unknown)" when the table or its name is missing.
const char * arch_name_for_messages(const ArchOps * ops);

}  // namespace murmex
