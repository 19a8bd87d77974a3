#include "maker_frontend.h"

#include "support/golden_file.h"
#include "support/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace murmex_test {
namespace {

// Compares every `stride`-th frame of ours with the maker's (both band-major) over the frames both have;
// empty when the band counts agree.
std::string compare(const murmex::MelFrontend & frontend, const std::vector<float> & audio,
                    const std::vector<float> & want, int32_t want_mels, int32_t stride, MakerClip & clip) {
    std::vector<float> ours;
    int32_t mels = 0;
    int32_t frames = 0;
    if (frontend.compute(audio.data(), audio.size(), ours, &mels, &frames, 2, 0) != MURMEX_STATUS_OK) {
        return "the front end refused the clip";
    }
    if (mels != want_mels || want.empty() || want.size() % static_cast<size_t>(mels) != 0) {
        return "ours has " + std::to_string(mels) + " bands, the maker's " + std::to_string(want_mels);
    }
    const auto kept = static_cast<int32_t>(want.size() / static_cast<size_t>(mels));
    clip.our_frames = (frames + stride - 1) / stride;
    clip.maker_frames = kept;
    for (int32_t b = 0; b < mels; ++b) {
        for (int32_t k = 0; k < std::min(kept, clip.our_frames); ++k) {
            const double got = ours[static_cast<size_t>(b) * frames + static_cast<size_t>(k) * stride];
            clip.error = std::max(clip.error, std::fabs(got - want[static_cast<size_t>(b) * kept + k]));
        }
    }
    return "";
}

} // namespace

MakerComparison compare_with_maker(const murmex::MelFrontend & frontend, const std::string & golden,
                                   const std::string & wav) {
    MakerComparison result;
    const test_support::GoldenFile g(golden);
    const std::vector<float> speech = test_support::read_wav(wav);
    const int32_t long_samples = g.i32("long.samples");
    const int32_t stride = g.i32("long.stride");
    const int32_t mels = g.i32("mels");
    const std::vector<float> short_spread = g.floats("short.spread");
    const std::vector<float> long_spread = g.floats("long.spread");
    if (!g.ok() || speech.empty() || long_samples <= 0 || stride <= 0 || mels <= 0 ||
        short_spread.size() != 1 || long_spread.size() != 1) {
        result.problem = "golden file or speech missing";
        return result;
    }
    result.short_clip.spread = short_spread[0];
    result.long_clip.spread = long_spread[0];
    result.problem = compare(frontend, speech, g.floats("short.features"), mels, 1, result.short_clip);
    if (!result.problem.empty()) {
        result.problem = "short clip: " + result.problem;
        return result;
    }
    std::vector<float> tiled(static_cast<size_t>(long_samples));
    for (size_t i = 0; i < tiled.size(); ++i) {
        tiled[i] = speech[i % speech.size()];
    }
    result.problem = compare(frontend, tiled, g.floats("long.features"), mels, stride, result.long_clip);
    if (!result.problem.empty()) {
        result.problem = "30 s clip: " + result.problem;
    }
    return result;
}

} // namespace murmex_test
