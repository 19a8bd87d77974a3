/*
 * These helpers load a model through the library's public calls and read the expected values that
 * tests compare against. A model comes either from an existing path, with a session on top, or
 * from a small description that is written to a temporary file, loaded and deleted. Golden keeps a
 * GGUF file's metadata and tensors in memory and hands out copies, which relative_error then
 * measures results against. LogLines collects the library's log text while it lives.
 */
#include "small_model.h"

#include "core/gguf_file.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace gigaam_test {

// Holds the first status that is not OK. No session is requested when the load fails, so tests
// check this status before they touch either pointer.
Loaded::Loaded(const std::string & path, int n_threads) {
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    status = murmex_model_load_file(path.c_str(), &load, &model);
    if (status == MURMEX_STATUS_OK) {
        murmex_session_params params;
        murmex_session_params_init(&params);
        params.n_threads = n_threads;
        status = murmex_session_init(model, &params, &session);
    }
}

Loaded::~Loaded() {
    // The session was made from the model, so it goes first.
    murmex_session_free(session);
    murmex_model_free(model);
}

murmex_status load_small(const SmallModel & spec, murmex_model ** out) {
    static int counter = 0;
    // The process id keeps parallel test processes apart, and the counter keeps apart the models
    // of one process.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("gigaam-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".gguf"))
                                 .string();
    std::string why;
    if (!spec.write(path, why)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    const murmex_status s = murmex_model_load_file(path.c_str(), &load, out);
    // Deleted whether or not the load succeeded, so refused files do not pile up.
    std::filesystem::remove(path);
    return s;
}

std::string golden_path(const char * file) {
    return std::string(GIGAAM_GOLDEN_DIR) + "/" + file;
}

Golden::Golden(const char * file) {
    // With no_alloc false, the tensor data is read into the new ggml context too.
    gguf_init_params params{false, &data};
    gguf = gguf_init_from_file(golden_path(file).c_str(), params);
}

Golden::~Golden() {
    if (gguf != nullptr) {
        gguf_free(gguf);
    }
    if (data != nullptr) {
        ggml_free(data);
    }
}

std::vector<float> Golden::floats(const char * name) const {
    const ggml_tensor * t = ggml_get_tensor(data, name);
    // The type is not checked: the tensor must exist and be F32.
    const float * p = static_cast<const float *>(t->data);
    return std::vector<float>(p, p + ggml_nelements(t));
}

std::vector<int32_t> Golden::ints(const char * name) const {
    const ggml_tensor * t = ggml_get_tensor(data, name);
    const int32_t * p = static_cast<const int32_t *>(t->data);
    return std::vector<int32_t>(p, p + ggml_nelements(t));
}

std::string Golden::text(const char * key) const {
    return gguf_get_val_str(gguf, gguf_find_key(gguf, key));
}

float Golden::number(const char * key) const {
    return gguf_get_val_f32(gguf, gguf_find_key(gguf, key));
}

double relative_error(const std::vector<float> & a, const std::vector<float> & b) {
    // Vectors of different length give infinity, which fails every upper bound. Otherwise {1, 2.1}
    // against {1, 2} gives 0.1 / 2 = 0.05; b sets the scale.
    double worst = a.size() == b.size() ? 0.0 : INFINITY;
    double scale = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(double{a[i]} - b[i]));
        scale = std::max(scale, std::fabs(double{b[i]}));
    }
    return scale > 0.0 ? worst / scale : worst;
}

namespace {
void keep_line(int, const char * text, void * self) {
    static_cast<LogLines *>(self)->lines.emplace_back(text);
}
} // namespace

LogLines::LogLines() {
    // The sink keeps this address, so the object must not move while registered.
    murmex_log_set(&keep_line, this);
}

LogLines::~LogLines() {
    murmex_log_set(nullptr, nullptr);
}

bool LogLines::contains(const std::string & part) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string & line) { return line.find(part) != std::string::npos; });
}

} // namespace gigaam_test
