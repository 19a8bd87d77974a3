/*
 * Loads a converted reference model together with the arrays its outputs are compared with.
 * ReferenceModel::open takes the model file first, then a two-thread session, then the reference
 * file, and reports the first failure in words. The session and model belong to the object from
 * the moment they are made, so a failed open leaves them to the destructor. Every array ends up as
 * a flat float vector under its tensor name.
 */
#include "reference_model.h"

#include "core/gguf_file.h"

#include <gguf.h>

#include <cmath>
#include <limits>

namespace moonshine_streaming_test {
namespace {

namespace ms = murmex::moonshine_streaming;

bool read_values(const std::string & path, std::map<std::string, std::vector<float>> & out) {
    ggml_context * data = nullptr;
    // The false turns off no_alloc, so the tensor data is read into the ggml context along with
    // the names and shapes.
    gguf_init_params params{false, &data};
    gguf_context * g = gguf_init_from_file(path.c_str(), params);
    if (g == nullptr) {
        return false;
    }
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const char * name = gguf_get_tensor_name(g, i);
        const ggml_tensor * t = ggml_get_tensor(data, name);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (size_t j = 0; j < v.size(); ++j) {
            // Token ids are stored as 32-bit integers; they stay exact as floats up to 2^24. Any
            // other type is read as 32-bit float.
            v[j] = t->type == GGML_TYPE_I32 ? static_cast<float>(static_cast<const int32_t *>(t->data)[j])
                                            : static_cast<const float *>(t->data)[j];
        }
        out[name] = std::move(v);
    }
    gguf_free(g);
    ggml_free(data);
    return true;
}

} // namespace

ReferenceModel::~ReferenceModel() {
    murmex_session_free(session);
    murmex_model_free(model);
}

bool ReferenceModel::open(const std::string & name, std::string & why) {
    const std::string dir = MOONSHINE_STREAMING_GOLDEN_DIR;
    murmex::GgufFile gguf;
    const std::string path = dir + "/" + name + "-F32.gguf";
    if (murmex::GgufFile::open(gguf, path.c_str()) != MURMEX_STATUS_OK) {
        why = "cannot open " + path;
        return false;
    }
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    if (ms::load_model(gguf, load, &model) != MURMEX_STATUS_OK) {
        why = "cannot load " + path;
        return false;
    }
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 2;
    if (ms::init_context(model, &params, &session) != MURMEX_STATUS_OK) {
        why = "no session";
        return false;
    }
    if (!read_values(dir + "/" + name + "_reference.gguf", values)) {
        why = "cannot read the reference outputs of " + name;
        return false;
    }
    return true;
}

double relative_rms(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size() || a.empty()) {
        // Infinity fails every upper bound a test may set, so empty or mismatched arrays cannot
        // pass as equal.
        return std::numeric_limits<double>::infinity();
    }
    double diff = 0.0, ref = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
        ref += double{b[i]} * b[i];
    }
    return std::sqrt(diff / ref);
}

} // namespace moonshine_streaming_test
