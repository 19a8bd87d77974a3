// Creating and freeing speech-recognition sessions.
#include "core/guard.h"
#include "core/model.h"
#include "core/session.h"

extern "C" {

murmex_status murmex_session_init(murmex_model * model, const murmex_session_params * params,
                                  murmex_session ** out) {
    // `out` is checked and nulled before anything else, so each later refusal leaves the caller
    // with a null handle.
    if (out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    *out = nullptr;
    if (model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if ((model->roles & MURMEX_ROLE_ASR) == 0) {
        return MURMEX_STATUS_ROLE_NOT_SERVED;
    }
    murmex_session_params defaults{};
    defaults.struct_size = sizeof defaults;
    // A null `params` means a zeroed record whose size field is filled in, so it passes through
    // the same checks as a caller's record.
    const murmex_session_params * record = params != nullptr ? params : &defaults;
    if (record->struct_size < MURMEX_SESSION_PARAMS_MIN_SIZE) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    // n_ctx is read only when the caller's size reaches byte 20; a shorter record may end before
    // that field.
    if (record->n_threads < 0 || record->kv_type > MURMEX_KV_F16 ||
        (record->struct_size >= 20 && record->n_ctx < 0)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (model->ops == nullptr || model->ops->init_context == nullptr) {
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    const murmex_status status =
        murmex::guarded("murmex_session_init", [&] { return model->ops->init_context(model, record, out); });
    // A family may have stored a session before it failed; it is freed here so that a failure
    // never hands one out.
    if (status != MURMEX_STATUS_OK && *out != nullptr) {
        murmex_session_free(*out);
        *out = nullptr;
    }
    return status;
}

void murmex_session_free(murmex_session * session) {
    if (session == nullptr) {
        return;
    }
    // Read before the delete, because owns_model and model vanish with the session. The model goes
    // last, since the session's teardown may still need it.
    murmex_model * owned = session->owns_model != 0 ? session->model : nullptr;
    murmex::guarded_teardown("murmex_session_free", [&] { delete session; });
    if (owned != nullptr) {
        murmex::guarded_teardown("murmex_session_free", [&] { delete owned; });
    }
}

}  // extern "C"
