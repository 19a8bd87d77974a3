/*
 * Builds paths to the golden files and gives tests scoped owners for a loaded model and a session
 * on it. Loading goes to the CPU back end and is tried only if the file opened; the outcome stays
 * in `status`, so a test can expect a failure as well as a success. A session uses the model
 * without owning it: declare it after its `Loaded`, so that it is freed first.
 */
#pragma once

// The converted small composition model, its goldens, and loading it.

#include "arch/granite_nar/granite_nar.h"
#include "core/gguf_file.h"

#include "gguf_edit.h"

#include <string>

namespace granite_nar_test {

inline std::string golden(const char * file) {
    return std::string(GRANITE_NAR_GOLDEN_DIR) + "/" + file;
}

struct Loaded {
    explicit Loaded(const std::string & path) {
        murmex::GgufFile file;
        status = murmex::GgufFile::open(file, path.c_str());
        if (status == MURMEX_STATUS_OK) {
            murmex_model_load_params params;
            murmex_model_load_params_init(&params);
            params.backend = MURMEX_BACKEND_CPU;
            status = murmex::granite_nar::load_model(file, params, &model);
        }
    }
    ~Loaded() { murmex_model_free(model); }
    Loaded(const Loaded &) = delete;
    Loaded & operator=(const Loaded &) = delete;
    // The cast is unchecked and `model` may still be null, so call this only once `status` is
    // MURMEX_STATUS_OK.
    const murmex::granite_nar::GraniteNarModel & get() const {
        return *static_cast<const murmex::granite_nar::GraniteNarModel *>(model);
    }
    murmex_model * model = nullptr;
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
};

struct Session {
    Session(murmex_model * model, int threads, int n_ctx = 0) {
        murmex_session_params params;
        murmex_session_params_init(&params);
        params.n_threads = threads;
        params.n_ctx = n_ctx;
        murmex::granite_nar::init_context(model, &params, &session);
    }
    ~Session() { murmex_session_free(session); }
    Session(const Session &) = delete;
    Session & operator=(const Session &) = delete;
    murmex::granite_nar::GraniteNarSession & get() const {
        return *static_cast<murmex::granite_nar::GraniteNarSession *>(session);
    }
    murmex_session * session = nullptr;
};

} // namespace granite_nar_test
