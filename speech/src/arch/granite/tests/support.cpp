/*
 * Supplies the tests with audio, models and reference values, all found below one golden folder
 * set at build time. The recording and the reference file are each read once, on first use, and
 * then shared by the tests of the process; the sample count in the reference decides how much of
 * the recording is used as speech. Edited models are made by loading the golden model, changing
 * its keys or tensor data in memory and writing the outcome to a temporary file, whose path then
 * goes through the same load functions as the original.
 */
#include "support.h"

#include "support/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace granite_test {

std::string golden(const std::string & name) {
    return std::string(GRANITE_TEST_DIR) + "/golden/" + name;
}

namespace {

using test_support::read_wav;

const std::vector<float> & recording() {
    static const std::vector<float> samples = read_wav(GRANITE_SPEECH_WAV);
    return samples;
}

} // namespace

std::vector<float> speech_prefix(size_t n) {
    const std::vector<float> & all = recording();
    // A request beyond the end of the recording yields the whole recording, so the result can be
    // shorter than n.
    return {all.begin(), all.begin() + static_cast<ptrdiff_t>(std::min(n, all.size()))};
}

const std::vector<float> & speech() {
    static const std::vector<float> samples = speech_prefix(static_cast<size_t>(reference().samples()));
    return samples;
}

murmex_status load(const std::string & path, Model & out) {
    murmex_model * m = nullptr;
    const murmex_status s = murmex_model_load_file(path.c_str(), nullptr, &m);
    // The handle takes ownership on success and is emptied on failure, so a model held from an
    // earlier load is released either way.
    out.reset(s == MURMEX_STATUS_OK ? m : nullptr);
    return s;
}

Model load(const std::string & path) {
    Model m;
    load(path, m);
    return m;
}

Session open_session(murmex_model * m, int n_ctx, int kv_type) {
    // The shared helper takes the cache type before the context size, the reverse of this
    // function's order.
    return murmex_test::open_session(m, kv_type, n_ctx, 2);
}

murmex_run_params run_params() {
    murmex_run_params p;
    murmex_run_params_init(&p);
    return p;
}

std::string edited_model(const std::string & name, const Edit & edit, const std::vector<std::string> & omit) {
    ggml_context * tensors = nullptr;
    // With no_alloc false the tensor data is read into the ggml context, which lets an edit change
    // values in place.
    gguf_init_params params{false, &tensors};
    gguf_context * src = gguf_init_from_file(golden("granite.gguf").c_str(), params);
    if (src == nullptr) {
        return {};
    }
    gguf_context * dst = gguf_init_empty();
    gguf_set_kv(dst, src);
    // Keys are copied before the edit so that it can override them, and tensors are added after it
    // so that they are written with their edited contents.
    edit(dst, tensors);
    for (int64_t i = 0; i < gguf_get_n_tensors(src); ++i) {
        const char * tname = gguf_get_tensor_name(src, i);
        if (std::find(omit.begin(), omit.end(), tname) == omit.end()) {
            gguf_add_tensor(dst, ggml_get_tensor(tensors, tname));
        }
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "granite_tests";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (name + ".gguf")).string();
    const bool ok = gguf_write_to_file(dst, path.c_str(), false);
    // The written tensors belong to the ggml context, so it is freed only after the file has been
    // written.
    gguf_free(dst);
    gguf_free(src);
    ggml_free(tensors);
    return ok ? path : std::string{};
}

void fill_tensor(ggml_context * tensors, const char * name, float value) {
    ggml_tensor * t = ggml_get_tensor(tensors, name);
    // A missing tensor or one of another type is left as it is, without an error.
    if (t != nullptr && t->type == GGML_TYPE_F32) {
        std::fill_n(static_cast<float *>(t->data), ggml_nelements(t), value);
    }
}

Reference::Reference() : GoldenFile(golden("granite_reference.gguf")) {}

const Reference & reference() {
    static const Reference r;
    return r;
}

double absolute_error(const std::vector<float> & ours, const std::vector<float> & ref) {
    if (ours.size() != ref.size() || ref.empty()) {
        // Infinity makes a size mismatch or an empty reference fail a comparison against a finite
        // tolerance.
        return INFINITY;
    }
    double diff = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
        diff = std::max(diff, static_cast<double>(std::fabs(ours[i] - ref[i])));
    }
    return diff;
}

} // namespace granite_test
