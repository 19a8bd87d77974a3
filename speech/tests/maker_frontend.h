#pragma once

// A family's front end against its maker's feature extractor (tools/reference/frontend_maker_reference.py):
// the features of the Parakeet tests' espeak-ng speech and of 30 s of it tiled, with the maker's own
// float32/float64 spread stored beside them.

#include "frontend/fbank_frontend.h"
#include "frontend/mel_frontend.h"

#include <cstdint>
#include <string>

namespace murmex_test {

struct MakerClip {
    int32_t our_frames = 0;
    int32_t maker_frames = 0;
    double error = 0.0;  // largest |ours - maker's float64 run| over the frames both have
    double spread = 0.0; // largest |maker's float32 run - its float64 run|
    // Ours is a float32 computation like the maker's float32 run, so it may stray as far, with room for
    // a different order of summation.
    double tolerance() const { return 4.0 * spread; }
};

struct MakerComparison {
    MakerClip short_clip;
    MakerClip long_clip;
    std::string problem; // empty when both clips were compared
};

// `golden` is a frontend_maker.gguf, `wav` the speech it was made from.
MakerComparison compare_with_maker(const murmex::MelFrontend & frontend, const std::string & golden,
                                   const std::string & wav);
MakerComparison compare_with_maker(const murmex::FbankFrontend & frontend, const std::string & golden,
                                   const std::string & wav);

// The same for the front end of the family model `Model` loaded from `model_file`.
template <typename Model>
MakerComparison compare_model_with_maker(const std::string & model_file, const std::string & golden,
                                         const std::string & wav) {
    MakerComparison result;
    murmex_model * raw = nullptr;
    if (murmex_model_load_file(model_file.c_str(), nullptr, &raw) != MURMEX_STATUS_OK) {
        result.problem = "the model file does not load";
        return result;
    }
    const auto & model = *static_cast<const Model *>(raw);
    if (model.frontend != nullptr) {
        result = compare_with_maker(*model.frontend, golden, wav);
    } else {
        result.problem = "the model has no front end";
    }
    murmex_model_free(raw);
    return result;
}

// Expects both clips within the maker's spread and records their errors as test properties.
void expect_within_maker_spread(const MakerComparison & r);

} // namespace murmex_test
