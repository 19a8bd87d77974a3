#pragma once

// What the voice-activity tests share: the cached real models, the repeatable test clips, the golden
// probabilities of the reference runtime, and RAII handles for models and sessions.

#include "murmex.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vad_test {

// The converted model in the cache; fails the calling test with a clear message when it is missing.
std::filesystem::path cached_model(const std::string & file_name);

struct Clip {
    std::string name;
    std::vector<float> samples;
    std::vector<float> reference; // one probability per whole frame
};

// The four clips (speech, silence, noise, speech in noise), made once per build folder by the audio
// script and checked against the hash the golden file recorded.
const std::vector<Clip> & clips();
const Clip & clip(const std::string & name);

struct ModelFree {
    void operator()(murmex_model * m) const { murmex_model_free(m); }
};
struct SessionFree {
    void operator()(murmex_vad_session * s) const { murmex_vad_session_free(s); }
};
using ModelPtr = std::unique_ptr<murmex_model, ModelFree>;
using SessionPtr = std::unique_ptr<murmex_vad_session, SessionFree>;

ModelPtr load(const std::filesystem::path & path, murmex_status * status = nullptr);
SessionPtr open_session(murmex_model * model, int n_threads = 0);

// Feeds `samples` in pieces of `piece` samples (0: all at once) and collects every probability.
std::vector<float> probabilities(murmex_vad_session * session, const std::vector<float> & samples,
                                 size_t piece);

float max_abs_difference(const std::vector<float> & a, const std::vector<float> & b);

// A temporary folder removed with its contents.
struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

} // namespace vad_test
