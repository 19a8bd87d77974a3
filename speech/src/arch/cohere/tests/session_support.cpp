/*
 * Wraps the C API in handles that free themselves, so a test can load a model, open a session on
 * it and run audio without cleanup code. load and open_session give an empty handle on a status
 * other than OK, so the caller has to test the handle before using it. The speech samples and the
 * reference outputs are function-local statics, read at the first call and shared by later ones.
 */
#include "session_support.h"

#include "gguf_edit.h"
#include "support/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace cohere_test {

std::string golden(const std::string & name) {
    return std::string(COHERE_TEST_DIR) + "/golden/" + name;
}

namespace {} // namespace

const std::vector<float> & speech() {
    static const std::vector<float> samples = test_support::read_wav(COHERE_SPEECH_WAV);
    return samples;
}

Model load(const std::string & path) {
    murmex_model * m = nullptr;
    if (murmex_model_load_file(path.c_str(), nullptr, &m) != MURMEX_STATUS_OK) {
        return nullptr;
    }
    return Model(m);
}

bool write_with_pad_mode(const std::string & path, const char * pad_mode) {
    murmex_test::GgufEdit edit;
    edit.keys = [pad_mode](gguf_context * g) { gguf_set_val_str(g, "stt.frontend.pad_mode", pad_mode); };
    return murmex_test::write_edited(golden("cohere.gguf"), path, edit);
}

Session open_session(murmex_model * m, int kv_type, int n_ctx) {
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.kv_type = static_cast<decltype(sp.kv_type)>(kv_type);
    sp.n_ctx = n_ctx;
    sp.n_threads = 2;
    murmex_session * s = nullptr;
    if (murmex_session_init(m, &sp, &s) != MURMEX_STATUS_OK) {
        return nullptr;
    }
    return Session(s);
}

murmex_status run(const Session & s, const std::vector<float> & audio, const char * language) {
    murmex_run_params params;
    // The defaults go in first, since this call would overwrite a language set before it.
    murmex_run_params_init(&params);
    params.language = language;
    return murmex_run(s.get(), audio.data(), static_cast<int>(audio.size()), &params);
}

Reference::Reference() : GoldenFile(golden("cohere_reference.gguf")) {}

const Reference & reference() {
    static const Reference r;
    return r;
}

} // namespace cohere_test
