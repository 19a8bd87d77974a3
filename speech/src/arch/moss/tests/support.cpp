/*
 * Supplies the MOSS tests with audio cuts, model and session handles, altered model files and
 * direct decoder prefills. Audio and reference outputs are function statics, read on first use and
 * then shared for the rest of the process. load_status goes through EditedFile, which rewrites the
 * reference model into a temporary file that exists as long as the object does. prefill_logits
 * reaches behind the session handle and drives the decoder itself, so it first prepares the
 * scheduler and cache.
 */
#include "support.h"

#include "support/wav_file.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace moss_test {

std::string golden(const std::string & name) {
    return std::string(MOSS_TEST_DIR) + "/golden/" + name;
}

namespace {

using test_support::read_wav;

} // namespace

const std::vector<std::vector<float>> & inputs() {
    static const std::vector<std::vector<float>> cuts = [] {
        // The recording must hold at least 32001 samples, because the cuts below index it without
        // a check.
        const std::vector<float> fox = read_wav(MOSS_SPEECH_WAV);
        std::vector<float> five(fox);
        five.insert(five.end(), 8000, 0.0f);
        five.insert(five.end(), fox.begin(), fox.end());
        // Speech, 8000 zeros and the speech again are cut or zero-padded to exactly 80000 samples,
        // 5 s at 16 kHz.
        five.resize(80000, 0.0f);
        return std::vector<std::vector<float>>{
            {fox[24000]}, {fox.begin(), fox.begin() + 32000}, {fox.begin(), fox.begin() + 32001}, five};
    }();
    return cuts;
}

Model load(const std::string & path, murmex_status * status) {
    return murmex_test::load_model(path, status);
}

Session open_session(murmex_model * m, int kv_type, int n_ctx) {
    return murmex_test::open_session(m, kv_type, n_ctx, 2);
}

murmex_run_params default_params() {
    murmex_run_params params;
    murmex_run_params_init(&params);
    return params;
}

murmex_status run(const Session & s, const std::vector<float> & audio, const murmex_run_params & params) {
    return murmex_run(s.get(), audio.data(), static_cast<int>(audio.size()), &params);
}

murmex_status run(const Session & s, const std::vector<float> & audio) {
    return run(s, audio, default_params());
}

// The process id keeps parallel test processes apart and the serial keeps files within one process
// apart.
EditedFile::EditedFile(const FileEdit & edit) {
    static int serial = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("moss_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".gguf"))
                .string();
    ggml_context * data = nullptr;
    // With no_alloc false the tensor data is loaded into `data` too, so it can be written out
    // again below.
    gguf_init_params params{false, &data};
    gguf_context * src = gguf_init_from_file(golden("moss.gguf").c_str(), params);
    gguf_context * dst = gguf_init_empty();
    gguf_set_kv(dst, src);
    // Runs after the copy so that an edit overrides the copied value.
    if (edit.keys) {
        edit.keys(dst);
    }
    ggml_init_params extra_params{size_t{16} << 20, nullptr, false};
    ggml_context * extra = ggml_init(extra_params);
    for (ggml_tensor * t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t)) {
        const std::string name = ggml_get_name(t);
        if (std::find(edit.omit.begin(), edit.omit.end(), name) != edit.omit.end()) {
            continue;
        }
        const auto shaped = std::find_if(edit.reshape.begin(), edit.reshape.end(),
                                         [&](const auto & r) { return r.first == name; });
        if (shaped != edit.reshape.end()) {
            const std::vector<int64_t> & ne = shaped->second;
            ggml_tensor * r = ggml_new_tensor(extra, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
            // The pool hands out uninitialised memory, so the zero fill has to be explicit.
            std::memset(r->data, 0, ggml_nbytes(r));
            ggml_set_name(r, name.c_str());
            gguf_add_tensor(dst, r);
        } else {
            gguf_add_tensor(dst, t);
        }
    }
    // gguf_add_tensor kept pointers to the tensor data, so both ggml contexts must outlive this
    // write.
    gguf_write_to_file(dst, path_.c_str(), false);
    gguf_free(dst);
    gguf_free(src);
    ggml_free(data);
    ggml_free(extra);
}

EditedFile::~EditedFile() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(path_, ignored);
}

murmex_status load_status(const FileEdit & edit) {
    const EditedFile file(edit);
    murmex_status status = MURMEX_STATUS_OK;
    // The returned handle is dropped at the end of this statement, before `file` deletes what it
    // was loaded from.
    load(file.path(), &status);
    return status;
}

Reference::Reference() : GoldenFile(golden("moss_reference.gguf")) {}

const Reference & reference() {
    static const Reference r;
    return r;
}

std::vector<float> prefill_logits(const Session & s, const Model & m, const std::vector<int32_t> & prompt,
                                  const std::vector<int32_t> & positions, const std::vector<float> & audio, int chunk) {
    ms::MossSession & session = inner(s);
    const ms::MossModel & model = inner(m);
    if (ms::ensure_scheduler(session, model) != MURMEX_STATUS_OK) {
        return {};
    }
    // Zeroing the cache keeps keys and values of an earlier run on this session out of the
    // comparison.
    ggml_backend_buffer_clear(session.kv.buffer, 0);
    std::vector<float> rows;
    std::vector<float> keep;
    ms::build_audio_injection(model.hparams.hidden_size, static_cast<int>(prompt.size()), audio, positions, rows,
                              keep);
    std::vector<float> logits;
    // A prompt of exactly `chunk` tokens still takes the single pass.
    const murmex_status st = static_cast<int>(prompt.size()) <= chunk
                                 ? ms::prefill_single(session, model, prompt, rows, keep, logits)
                                 : ms::prefill(session, model, prompt, rows, keep, chunk, logits);
    // Failure shows up as an empty vector, so callers should check the size before comparing.
    return st == MURMEX_STATUS_OK ? logits : std::vector<float>{};
}

} // namespace moss_test
