// The one-shot run: every check in its fixed order, then the family's run, then the compute resources
// are released so a session holds no graph memory between runs.
#include "core/guard.h"
#include "core/model.h"
#include "core/records.h"
#include "core/run_validation.h"
#include "core/session.h"

#include <cmath>
#include <limits>

namespace murmex {

// Until `compute_used` is set, a refusal leaves the session's earlier results and flags as they
// were. The flag tells murmex_run whether there is anything to release.
murmex_status run_prepare(murmex_session * session, const float * samples, int count,
                          const murmex_run_params * params, bool & compute_used) {
    if (session == nullptr || samples == nullptr || count <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    murmex_run_params copy;
    // The defaults are filled in first, so null `params` means a run with defaults.
    murmex_run_params_init(&copy);
    if (params != nullptr && !read_record(params, MURMEX_RUN_PARAMS_MIN_SIZE, copy)) {
        return MURMEX_STATUS_BAD_STRUCT_SIZE;
    }
    // Tested before anything is cleared, so a run refused here does not disturb the active stream.
    if (session->stream_state == MURMEX_STREAM_ACTIVE) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    murmex_model * model = session->model;
    if (copy.ext != nullptr && model != nullptr && model->ops != nullptr) {
        const auto * header = static_cast<const murmex_ext_header *>(copy.ext);
        // The size is tested before `kind` is read, since a shorter record may not contain it.
        if (header->struct_size < sizeof(murmex_ext_header)) {
            return MURMEX_STATUS_BAD_STRUCT_SIZE;
        }
        if (murmex_model_accepts_ext_kind(model, MURMEX_EXT_RUN, header->kind) == 0) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    // Without a model these checks are skipped, and the call ends in NOT_IMPLEMENTED further down.
    if (model != nullptr) {
        // Validation comes before the warnings, so parameters refused here do not also log that a
        // control is ignored.
        if (const murmex_status status = validate_run_params(*model, copy); status != MURMEX_STATUS_OK) {
            return status;
        }
        warn_unsupported_controls(*model, copy);
        if (copy.task == MURMEX_TASK_TRANSLATE && model->capabilities.supports_translate != 1) {
            return MURMEX_STATUS_UNSUPPORTED_TASK;
        }
        // May drop prompting fields, but only in `copy`; the caller's record is not altered.
        if (const murmex_status status = sanitize_prompting(*model, copy); status != MURMEX_STATUS_OK) {
            return status;
        }
        // The family's optional check sees the parameters after unsupported prompting was removed,
        // and is the last chance to refuse with the old results intact.
        if (model->ops != nullptr && model->ops->check_run_params != nullptr) {
            if (const murmex_status status = model->ops->check_run_params(session, copy);
                status != MURMEX_STATUS_OK) {
                return status;
            }
        }
    }
    // Set before the session changes, so compute is released even if the family's run fails or
    // throws.
    compute_used = true;
    session->clear_results();
    session->aborted = 0;
    session->truncated = 0;
    session->repetition = 0;
    session->mel_us = session->encode_us = session->decode_us = 0;
    session->stream_state = MURMEX_STREAM_IDLE;
    if (model == nullptr || model->ops == nullptr || model->ops->run == nullptr) {
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    return model->ops->run(session, samples, count, copy);
}

}  // namespace murmex

extern "C" murmex_status murmex_run(murmex_session * session, const float * samples, int n_samples,
                                    const murmex_run_params * params) {
    if (samples != nullptr) {
        for (int i = 0; i < n_samples; ++i) {
            // Written as a negated comparison so that NaN, which fails every comparison, is
            // refused along with both infinities. A negative n_samples skips the loop and is
            // refused in run_prepare.
            if (!(std::fabs(samples[i]) <= std::numeric_limits<float>::max())) {
                return MURMEX_STATUS_INVALID_ARGUMENT;
            }
        }
    }
    if (session != nullptr && samples != nullptr && n_samples > 0) {
        // Batch results go as soon as the basic arguments are usable, even if a later check
        // refuses the run and the single-run results stay.
        session->batch_results.clear();
    }
    bool compute_used = false;
    // `compute_used` is captured by reference, so it is up to date here however the guarded call
    // ends.
    const murmex_status status = murmex::guarded(
        "murmex_run", [&] { return murmex::run_prepare(session, samples, n_samples, params, compute_used); });
    if (compute_used) {
        // Runs after the status is stored, so the release does not change what the caller gets.
        murmex::guarded_teardown("murmex_run", [&] { session->release_compute(); });
    }
    return status;
}
