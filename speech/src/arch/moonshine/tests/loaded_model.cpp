/*
 * Loads a model on the CPU, starts one session on it and runs samples through that session,
 * holding both handles until destruction.
 */
#include "loaded_model.h"

namespace moonshine_test {

// The session was started on the model, so it is freed before it.
LoadedModel::~LoadedModel() {
    murmex_session_free(session);
    murmex_model_free(model);
}

murmex_status LoadedModel::open(const std::string & path, int n_threads, int kv_type) {
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_status status = murmex_model_load_file(path.c_str(), &load, &model);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = n_threads;
    params.kv_type = static_cast<uint32_t>(kv_type);
    return murmex_session_init(model, &params, &session);
}

std::string LoadedModel::transcribe(const std::vector<float> & samples, murmex_status & status) {
    status = murmex_run(session, samples.data(), static_cast<int>(samples.size()), nullptr);
    const char * text = murmex_full_text(session);
    // A std::string must not be built from a null pointer, so a missing text becomes an empty one;
    // only the status tells a failure from silence.
    return text != nullptr ? text : "";
}

} // namespace moonshine_test
