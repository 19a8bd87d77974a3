#pragma once

// Models and sessions of the C interface that free themselves, and the plain way the family tests open
// them.

#include "murmex.h"

#include <memory>
#include <string>

namespace murmex_test {

struct ModelFree {
    void operator()(murmex_model * m) const { murmex_model_free(m); }
};
struct SessionFree {
    void operator()(murmex_session * s) const { murmex_session_free(s); }
};
using Model = std::unique_ptr<murmex_model, ModelFree>;
using Session = std::unique_ptr<murmex_session, SessionFree>;

// The model in the file at `path`, loaded with default parameters; null on failure. `status`, when
// given, receives the load's status.
inline Model load_model(const std::string & path, murmex_status * status = nullptr) {
    murmex_model * m = nullptr;
    const murmex_status s = murmex_model_load_file(path.c_str(), nullptr, &m);
    if (status != nullptr) {
        *status = s;
    }
    return s == MURMEX_STATUS_OK ? Model(m) : nullptr;
}

// A session with the given cache type, context (0 for the model's own) and compute threads; null on
// failure.
inline Session open_session(murmex_model * m, int kv_type, int n_ctx, int n_threads) {
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.kv_type = static_cast<decltype(sp.kv_type)>(kv_type);
    sp.n_ctx = n_ctx;
    sp.n_threads = n_threads;
    murmex_session * s = nullptr;
    return murmex_session_init(m, &sp, &s) == MURMEX_STATUS_OK ? Session(s) : nullptr;
}

} // namespace murmex_test
