#pragma once

// The load and session entries every family writes alike: a new model of its type loaded and timed, and
// a new session of its type on one of its models.

#include "core/arch_ops.h"
#include "core/model.h"
#include "core/session.h"
#include "murmex.h"

#include <ggml.h>

#include <cstdint>
#include <memory>

namespace murmex {

// A new Model filled by `load_into(Model &)`; handed out through `out` with its load time only when that
// returns 0, else its status.
template <class Model, class LoadInto>
murmex_status load_new_model(murmex_model ** out, LoadInto && load_into) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<Model>();
    if (const murmex_status s = load_into(*model); s != MURMEX_STATUS_OK) {
        return s;
    }
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

// A new Session on `model` with the thread count and KV type of `params` (which may be null); null when
// `model` or `out` is missing or the model is not one of `ops`. The caller adds what its family needs
// and hands the session out.
template <class Session>
std::unique_ptr<Session> new_session(murmex_model * model, const murmex_session_params * params,
                                     const ArchOps & ops, murmex_session ** out) {
    if (model == nullptr || out == nullptr || model->ops != &ops) {
        return nullptr;
    }
    auto session = std::make_unique<Session>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
    }
    return session;
}

// The decoder context a session asks for: 0 (the model's own) without the field in `params`.
inline int32_t requested_context(const murmex_session_params * params) {
    return params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
}

} // namespace murmex
