#include "fixture.h"

#include "core/gguf_file.h"

#include <cstring>

namespace granite5_ctc_test {

const std::string & golden_dir() {
    static const std::string dir = GRANITE5_CTC_GOLDEN_DIR;
    return dir;
}

std::string small_model_path() {
    return golden_dir() + "/small.gguf";
}

GgufData::GgufData(const std::string & path) {
    gguf_init_params params{false, &data};
    gguf = gguf_init_from_file(path.c_str(), params);
}

GgufData::~GgufData() {
    if (gguf != nullptr) {
        gguf_free(gguf);
    }
    if (data != nullptr) {
        ggml_free(data);
    }
}

ggml_tensor * GgufData::tensor(const char * name) const {
    return data != nullptr ? ggml_get_tensor(data, name) : nullptr;
}

std::vector<float> GgufData::floats(const char * name) const {
    const ggml_tensor * t = tensor(name);
    if (t == nullptr || t->type != GGML_TYPE_F32) {
        return {};
    }
    const auto * p = static_cast<const float *>(t->data);
    return std::vector<float>(p, p + ggml_nelements(t));
}

std::vector<int32_t> GgufData::ints(const char * name) const {
    const ggml_tensor * t = tensor(name);
    if (t == nullptr || t->type != GGML_TYPE_I32) {
        return {};
    }
    const auto * p = static_cast<const int32_t *>(t->data);
    return std::vector<int32_t>(p, p + ggml_nelements(t));
}

std::string GgufData::str(const char * key) const {
    const int64_t id = gguf_find_key(gguf, key);
    return id < 0 ? std::string() : std::string(gguf_get_val_str(gguf, id));
}

bool write_variant(const std::string & path, const Variant & variant) {
    GgufData source(small_model_path());
    if (!source.ok()) {
        return false;
    }
    gguf_context * out = gguf_init_empty();
    gguf_set_kv(out, source.gguf);
    if (variant.keys) {
        variant.keys(out);
    }
    if (variant.tensors) {
        variant.tensors(source.data);
    }
    for (int64_t i = 0; i < gguf_get_n_tensors(source.gguf); ++i) {
        const char * name = gguf_get_tensor_name(source.gguf, i);
        bool omitted = false;
        for (const std::string & o : variant.omit) {
            omitted = omitted || o == name;
        }
        if (!omitted) {
            gguf_add_tensor(out, ggml_get_tensor(source.data, name));
        }
    }
    const bool ok = gguf_write_to_file(out, path.c_str(), false);
    gguf_free(out);
    return ok;
}

Loaded::~Loaded() {
    murmex_model_free(model);
}

void load(const std::string & path, Loaded & out) {
    murmex::GgufFile file;
    out.status = murmex::GgufFile::open(file, path.c_str());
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
