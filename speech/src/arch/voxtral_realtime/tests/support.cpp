/*
 * Supplies the tests with audio, model files and expected outputs, and measures how far a result
 * lies from the reference. The recording is read once and both clips are cut from it; clips and
 * reference data are function statics, built on first use, so the references handed out stay valid
 * for the rest of the process. Edited models are written as new files from the golden one, which
 * stays unchanged, and are then loaded by path like the original.
 */
#include "support.h"

#include "support/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace vr_test {

std::string golden(const std::string & name) {
    return std::string(VOXTRAL_REALTIME_TEST_DIR) + "/golden/" + name;
}

std::string model_path() {
    return golden("voxtral_realtime.gguf");
}

namespace {

using test_support::read_wav;

const std::vector<float> & speech() {
    static const std::vector<float> samples = read_wav(VOXTRAL_REALTIME_SPEECH_WAV);
    return samples;
}

} // namespace

const std::vector<float> & short_clip() {
    // 3 s at 16 kHz; the recording must hold at least 48000 samples.
    static const std::vector<float> clip(speech().begin(), speech().begin() + 48000);
    return clip;
}

const std::vector<float> & long_clip() {
    static const std::vector<float> clip = [] {
        std::vector<float> out;
        // Repeats the recording with half a second of silence after each copy, then cuts at 40 s.
        // A recording of 160000 samples adds 168000 per pass, so four passes reach 672000 and the
        // resize drops 32000.
        while (out.size() < 640000) {
            out.insert(out.end(), speech().begin(), speech().end());
            out.insert(out.end(), 8000, 0.0f);
        }
        out.resize(640000);
        return out;
    }();
    return clip;
}

Model load(const std::string & path, murmex_status * status) {
    return murmex_test::load_model(path, status);
}

Session open_session(murmex_model * m, int kv_type) {
    return murmex_test::open_session(m, kv_type, 0, 1);
}

std::string edited_model(const std::string & name, const Edit & edit) {
    // The process id keeps test processes running side by side from overwriting each other's
    // files. Within one process the name must be unique per edit.
    const std::string out = (std::filesystem::temp_directory_path() /
                             ("vr_test_" + std::to_string(getpid()) + "_" + name + ".gguf"))
                                .string();
    ggml_context * data = nullptr;
    // Also loads the tensor data into `data`, from which the unchanged tensors are written out
    // again.
    gguf_context * src = gguf_init_from_file(model_path().c_str(), {false, &data});
    if (src == nullptr) {
        return {};
    }
    gguf_context * dst = gguf_init_empty();
    // All keys are copied before the edit runs, so the edit can override them.
    gguf_set_kv(dst, src);
    if (edit.keys) {
        edit.keys(dst);
    }
    // Holds at most one tensor: its header, its values and 64 bytes to spare for alignment.
    ggml_context * extra = ggml_init({ggml_tensor_overhead() + edit.replacement.size() * sizeof(float) + 64,
                                      nullptr, false});
    for (int64_t i = 0; i < gguf_get_n_tensors(src); ++i) {
        const std::string tname = gguf_get_tensor_name(src, i);
        if (std::find(edit.drop.begin(), edit.drop.end(), tname) != edit.drop.end()) {
            continue;
        }
        ggml_tensor * t = ggml_get_tensor(data, tname.c_str());
        if (tname == edit.replace) {
            // The replacement is one-dimensional F32 whatever shape and type the original had.
            t = ggml_new_tensor_1d(extra, GGML_TYPE_F32, static_cast<int64_t>(edit.replacement.size()));
            ggml_set_name(t, tname.c_str());
            std::memcpy(t->data, edit.replacement.data(), edit.replacement.size() * sizeof(float));
        }
        gguf_add_tensor(dst, t);
    }
    // The tensors are still read from `data` and `extra` here, so those contexts are freed only
    // after the write.
    const bool written = gguf_write_to_file(dst, out.c_str(), false);
    gguf_free(dst);
    gguf_free(src);
    ggml_free(extra);
    ggml_free(data);
    return written ? out : std::string();
}

Reference::Reference() : GoldenFile(golden("voxtral_realtime_reference.gguf")) {}

const Reference & reference() {
    static const Reference r;
    return r;
}

double relative_error(const std::vector<float> & ours, const std::vector<float> & ref) {
    if (ours.size() != ref.size() || ref.empty()) {
        // Infinity fails any tolerance, so a missing or wrongly sized result cannot pass as a
        // match.
        return INFINITY;
    }
    double scale = 0.0;
    double worst = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
        scale = std::max(scale, std::fabs(static_cast<double>(ref[i])));
        worst = std::max(worst, std::fabs(static_cast<double>(ours[i]) - ref[i]));
    }
    // A peak of 20 and a worst difference of 0.01 give 5e-4. For an all-zero reference the
    // absolute difference is returned instead of dividing by zero.
    return scale > 0.0 ? worst / scale : worst;
}

std::vector<int32_t> expected_tokens(const std::string & name, int32_t eos) {
    std::vector<int32_t> t = reference().ints(name);
    // {5, 7, eos} becomes {5, 7}, but a list of eos alone is kept, as a run whose first prediction
    // is eos keeps it too.
    if (!t.empty() && t.back() == eos && t.size() > 1) {
        t.pop_back();
    }
    return t;
}

} // namespace vr_test
