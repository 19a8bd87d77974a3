/*
 * Measures how far a front end's features stray from reference features stored in a golden file.
 * The speech is run once as it is and once tiled to a longer clip; both results are brought to
 * band-major order and compared value by value, and the largest difference is kept per clip. Input
 * that cannot be compared is reported in `problem`, and the clip errors are judged separately by
 * expect_within_maker_spread.
 */
#include "maker_frontend.h"

#include "support/golden_file.h"
#include "support/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace murmex_test {
namespace {

// Features band-major: `bands` rows of `frames` values; no bands when the front end refused the clip.
struct Features {
    std::vector<float> values;
    int32_t bands = 0;
    int32_t frames = 0;
};

Features features_of(const murmex::MelFrontend & frontend, const std::vector<float> & audio) {
    Features f;
    if (frontend.compute(audio.data(), audio.size(), f.values, &f.bands, &f.frames, 2, 0) !=
        MURMEX_STATUS_OK) {
        // Zero bands is the mark of a refused clip that compare() looks for, so it is set whatever
        // the call left there.
        f.bands = 0;
    }
    return f;
}

// The fbank front end writes frame-major.
Features features_of(const murmex::FbankFrontend & frontend, const std::vector<float> & audio) {
    std::vector<float> frame_major;
    Features f;
    f.frames = frontend.compute(audio.data(), audio.size(), frame_major);
    // Returning before `bands` is set leaves it at 0, which compare() reads as a refusal.
    if (f.frames <= 0) {
        return f;
    }
    f.bands = frontend.config.output_dim;
    f.values.resize(frame_major.size());
    for (int32_t t = 0; t < f.frames; ++t) {
        for (int32_t b = 0; b < f.bands; ++b) {
            // Transposes to band-major. With 4 bands and 3 frames, band 1 of frame 2 moves from
            // index 2 * 4 + 1 = 9 to 1 * 3 + 2 = 5.
            f.values[static_cast<size_t>(b) * f.frames + t] =
                frame_major[static_cast<size_t>(t) * f.bands + b];
        }
    }
    return f;
}

// Compares every `stride`-th frame of ours with the maker's (both band-major) over the frames both have;
// empty when the band counts agree.
std::string compare(const Features & ours, const std::vector<float> & want, int32_t want_bands,
                    int32_t stride, MakerClip & clip) {
    if (ours.bands == 0) {
        return "the front end refused the clip";
    }
    // The reference carries no frame count of its own here; it is derived below by division, so
    // its size must be a whole multiple of the bands. The caller has already made sure that
    // want_bands is above 0.
    if (ours.bands != want_bands || want.empty() || want.size() % static_cast<size_t>(want_bands) != 0) {
        return "ours has " + std::to_string(ours.bands) + " bands, the maker's " + std::to_string(want_bands);
    }
    const auto kept = static_cast<int32_t>(want.size() / static_cast<size_t>(want_bands));
    // Rounds up because frame 0 is counted: 21 frames at stride 10 give (21 + 9) / 10 = 3, namely
    // frames 0, 10 and 20.
    clip.our_frames = (ours.frames + stride - 1) / stride;
    clip.maker_frames = kept;
    for (int32_t b = 0; b < ours.bands; ++b) {
        // Differing frame counts do not fail the comparison; both are left in `clip` for the
        // caller to judge.
        for (int32_t k = 0; k < std::min(kept, clip.our_frames); ++k) {
            const double got =
                ours.values[static_cast<size_t>(b) * ours.frames + static_cast<size_t>(k) * stride];
            clip.error = std::max(clip.error, std::fabs(got - want[static_cast<size_t>(b) * kept + k]));
        }
    }
    return "";
}

// One body serves both front ends: the type picks the features_of overload, and from there on the
// layout is the same.
template <typename Frontend>
MakerComparison compare_front_end(const Frontend & frontend, const std::string & golden,
                                  const std::string & wav) {
    MakerComparison result;
    const test_support::GoldenFile g(golden);
    const std::vector<float> speech = test_support::read_wav(wav);
    const int32_t long_samples = g.i32("long.samples");
    const int32_t stride = g.i32("long.stride");
    const int32_t bands = g.i32("bands");
    const std::vector<float> short_spread = g.floats("short.spread");
    const std::vector<float> long_spread = g.floats("long.spread");
    // Checked before any use: the stride and bands are divisors in compare(), the sample count
    // sizes the tiled clip, and an empty speech would make the modulo below divide by zero.
    if (!g.ok() || speech.empty() || long_samples <= 0 || stride <= 0 || bands <= 0 ||
        short_spread.size() != 1 || long_spread.size() != 1) {
        result.problem = "golden file or speech missing";
        return result;
    }
    result.short_clip.spread = short_spread[0];
    result.long_clip.spread = long_spread[0];
    // The short reference holds consecutive frames, hence a stride of 1; the long one keeps only
    // every `stride`-th frame.
    result.problem =
        compare(features_of(frontend, speech), g.floats("short.features"), bands, 1, result.short_clip);
    if (!result.problem.empty()) {
        result.problem = "short clip: " + result.problem;
        return result;
    }
    std::vector<float> tiled(static_cast<size_t>(long_samples));
    for (size_t i = 0; i < tiled.size(); ++i) {
        // Wraps to the start of the speech: with 16000 samples, index 16001 takes sample 1 again.
        tiled[i] = speech[i % speech.size()];
    }
    result.problem =
        compare(features_of(frontend, tiled), g.floats("long.features"), bands, stride, result.long_clip);
    if (!result.problem.empty()) {
        result.problem = "30 s clip: " + result.problem;
    }
    return result;
}

} // namespace

MakerComparison compare_with_maker(const murmex::MelFrontend & frontend, const std::string & golden,
                                   const std::string & wav) {
    return compare_front_end(frontend, golden, wav);
}

MakerComparison compare_with_maker(const murmex::FbankFrontend & frontend, const std::string & golden,
                                   const std::string & wav) {
    return compare_front_end(frontend, golden, wav);
}

// Looks at the errors only, not at `problem`. A clip that was never compared still has an error of
// 0 and passes here, so `problem` needs its own check.
void expect_within_maker_spread(const MakerComparison & r) {
    EXPECT_LE(r.short_clip.error, r.short_clip.tolerance()) << "spread " << r.short_clip.spread;
    EXPECT_LE(r.long_clip.error, r.long_clip.tolerance()) << "spread " << r.long_clip.spread;
    ::testing::Test::RecordProperty("short_error", std::to_string(r.short_clip.error));
    ::testing::Test::RecordProperty("long_error", std::to_string(r.long_clip.error));
}

} // namespace murmex_test
