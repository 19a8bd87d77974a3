#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace funasr_nano_test {

std::string golden(const std::string & name) {
    return std::string(FUNASR_NANO_TEST_DIR) + "/golden/" + name;
}

ModelFile::ModelFile(const SmallModel & m) {
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::path(::testing::TempDir()) /
             ("funasr_nano_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".gguf"))
                .string();
    std::string why;
    EXPECT_TRUE(m.write(path_, why)) << why;
}

ModelFile::~ModelFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

Model load(const std::string & path, murmex_status * status) {
    murmex_model * m = nullptr;
    const murmex_status s = murmex_model_load_file(path.c_str(), nullptr, &m);
    if (status != nullptr) {
        *status = s;
    }
    return s == MURMEX_STATUS_OK ? Model(m) : nullptr;
}

murmex_status load_status(const SmallModel & m) {
    const ModelFile file(m);
    murmex_status s = MURMEX_STATUS_OK;
    load(file.path(), &s);
    return s;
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

murmex_run_params run_params(const char * language, int itn) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.language = language;
    params.itn = itn;
    return params;
}

murmex_status run(const Session & s, const std::vector<float> & audio, const murmex_run_params * params) {
    const murmex_run_params fallback = run_params();
    return murmex_run(s.get(), audio.data(), static_cast<int>(audio.size()),
                      params != nullptr ? params : &fallback);
}

Reference::Reference() {
    gguf_init_params params{false, &ctx_};
    gguf_ = gguf_init_from_file(golden("funasr_nano_reference.gguf").c_str(), params);
}

Reference::~Reference() {
    gguf_free(gguf_);
    ggml_free(ctx_);
}

std::vector<float> Reference::floats(const std::string & name) const {
    const ggml_tensor * t = ggml_get_tensor(ctx_, name.c_str());
    if (t == nullptr) {
        return {};
    }
    const auto * p = static_cast<const float *>(t->data);
    return {p, p + ggml_nelements(t)};
}

std::vector<int32_t> Reference::ints(const std::string & name) const {
    const ggml_tensor * t = ggml_get_tensor(ctx_, name.c_str());
    if (t == nullptr) {
        return {};
    }
    const auto * p = static_cast<const int32_t *>(t->data);
    return {p, p + ggml_nelements(t)};
}

int32_t Reference::integer(const std::string & key) const {
    const int64_t id = gguf_find_key(gguf_, key.c_str());
    return id < 0 ? -1 : gguf_get_val_i32(gguf_, id);
}

std::string Reference::text(const std::string & key) const {
    const int64_t id = gguf_find_key(gguf_, key.c_str());
    return id < 0 ? std::string() : std::string(gguf_get_val_str(gguf_, id));
}

const Reference & reference() {
    static const Reference r;
    return r;
}

const std::vector<float> & speech() {
    static const std::vector<float> samples = reference().floats("speech.samples");
    return samples;
}

double relative_error(const std::vector<float> & ours, const std::vector<float> & ref) {
    if (ours.size() != ref.size() || ref.empty()) {
        return INFINITY;
    }
    double diff = 0.0;
    double scale = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
        diff = std::max(diff, static_cast<double>(std::fabs(ours[i] - ref[i])));
        scale = std::max(scale, static_cast<double>(std::fabs(ref[i])));
    }
    return diff / std::max(scale, 1e-30);
}

} // namespace funasr_nano_test
