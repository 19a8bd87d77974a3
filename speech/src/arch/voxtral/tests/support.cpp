/*
 * Supplies the Voxtral tests with shared audio, reference outputs and short ways to load, run and
 * probe a model. The recording, its cuts and the reference file are function-local statics, read
 * on first use and then shared by the tests of a process. The run helpers go through the public C
 * interface, while the prefill helper reaches into the session and drives the decoder directly.
 */
#include "support.h"

#include "support/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace voxtral_test {

std::string golden(const std::string & name) {
    return std::string(VOXTRAL_TEST_DIR) + "/golden/" + name;
}

namespace {

using test_support::read_wav;

} // namespace

const std::vector<float> & speech() {
    static const std::vector<float> samples = read_wav(VOXTRAL_SPEECH_WAV);
    return samples;
}

const std::vector<std::vector<float>> & inputs() {
    static const std::vector<std::vector<float>> cuts = [] {
        const std::vector<float> & fox = speech();
        std::vector<float> seven(fox);
        // 8000 zeros are half a second of silence between two copies of the recording.
        seven.insert(seven.end(), 8000, 0.0f);
        seven.insert(seven.end(), fox.begin(), fox.end());
        // Brings the clip to exactly 7 s * 16000 = 112000 samples, cutting it or adding silence as
        // needed.
        seven.resize(112000, 0.0f);
        // The first cut is the single sample 1.5 s into the recording. The recording must have at
        // least 32001 samples for these cuts.
        return std::vector<std::vector<float>>{
            {fox[24000]}, {fox.begin(), fox.begin() + 32000}, {fox.begin(), fox.begin() + 32001}, seven};
    }();
    return cuts;
}

Model load(const std::string & path, murmex_status * status) {
    return murmex_test::load_model(path, status);
}

Session open_session(murmex_model * m, int kv_type, int n_ctx) {
    return murmex_test::open_session(m, kv_type, n_ctx, 2);
}

// Only the pointer to the language is set, so the string must stay alive until the run is over.
// Null names no language.
murmex_run_params transcribe_params(const char * language) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.language = language;
    return params;
}

murmex_status run(const Session & s, const std::vector<float> & audio, const murmex_run_params & params) {
    return murmex_run(s.get(), audio.data(), static_cast<int>(audio.size()), &params);
}

murmex_status run(const Session & s, const std::vector<float> & audio, const char * language) {
    return run(s, audio, transcribe_params(language));
}

Reference::Reference() : GoldenFile(golden("voxtral_reference.gguf")) {}

const Reference & reference() {
    static const Reference r;
    return r;
}

// Returns an empty vector when the scheduler or the prefill fails, so callers should check the
// size before comparing values.
std::vector<float> prefill_logits(const Session & s, const Model & m, const vx::Prompt & prompt, int n_audio,
                                  int chunk) {
    vx::VoxtralSession & session = inner(s);
    const vx::VoxtralModel & model = inner(m);
    if (vx::ensure_scheduler(session, model, "test") != MURMEX_STATUS_OK) {
        return {};
    }
    // Clears what an earlier prefill left in the cache, so that results for different chunk sizes
    // can be compared.
    ggml_backend_buffer_clear(session.kv.buffer, 0);
    std::vector<float> logits;
    // A prompt that fits in one chunk takes the single-graph path, a longer one the chunked path.
    // With 380 tokens, a chunk of 380 runs the first and a chunk of 379 the second.
    const murmex_status st =
        static_cast<int>(prompt.ids.size()) <= chunk
            ? vx::prefill_single(session, model, prompt, n_audio, logits)
            : vx::prefill(session, model, prompt.ids, prompt.prefix, n_audio, chunk, logits);
    return st == MURMEX_STATUS_OK ? logits : std::vector<float>{};
}

std::vector<float> bin_major(const std::vector<float> & mel, size_t bins, size_t frames) {
    // The input size must be a whole multiple of bins * frames, because the division drops a
    // remainder and those values would not be copied.
    const size_t windows = mel.size() / (bins * frames);
    std::vector<float> out(mel.size());
    for (size_t w = 0; w < windows; ++w) {
        for (size_t b = 0; b < bins; ++b) {
            for (size_t t = 0; t < frames; ++t) {
                // With 2 windows, 2 bins and 2 frames, the value at window 1, bin 0, frame 1 moves
                // from index (1 * 2 + 0) * 2 + 1 = 5 to 0 + 1 * 2 + 1 = 3, right behind window 0
                // of the same bin.
                out[b * windows * frames + w * frames + t] = mel[(w * bins + b) * frames + t];
            }
        }
    }
    return out;
}

} // namespace voxtral_test
