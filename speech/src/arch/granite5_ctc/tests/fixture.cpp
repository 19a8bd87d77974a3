/*
 * Finds the golden files and ties models and sessions to scopes: load fills a Loaded, a Session is
 * opened on its model, and the destructors free both. Declare the Session after its Loaded, so
 * that it is freed before the model it points to.
 */
#include "fixture.h"

#include "core/gguf_file.h"

namespace granite5_ctc_test {

const std::string & golden_dir() {
    static const std::string dir = GRANITE5_CTC_GOLDEN_DIR;
    return dir;
}

std::string small_model_path() {
    return golden_dir() + "/small.gguf";
}

bool write_variant(const std::string & path, const Variant & variant) {
    return murmex_test::write_edited(small_model_path(), path, variant);
}

Loaded::~Loaded() {
    murmex_model_free(model);
}

void load(const std::string & path, Loaded & out) {
    murmex::GgufFile file;
    out.status = murmex::GgufFile::open(file, path.c_str());
    // The model pointer is left alone here, so only the status reports the failure.
    if (out.status != MURMEX_STATUS_OK) {
        return;
    }
    murmex_model_load_params params;
    murmex_model_load_params_init(&params);
    params.backend = MURMEX_BACKEND_CPU;
    out.status = murmex::granite5_ctc::load_model(file, params, &out.model);
}

Session::Session(murmex_model * model, int threads) {
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = threads;
    murmex::granite5_ctc::init_context(model, &params, &session);
}

Session::~Session() {
    murmex_session_free(session);
}

} // namespace granite5_ctc_test
