// Log-mel and Kaldi filter-bank features against independent references (numpy/torch STFT with
// torchaudio's Slaney filterbank; torchaudio's Kaldi fbank with Hz-linear triangles), written by
// tools/reference/frontend_goldens.py.

#include "frontend/fbank_frontend.h"
#include "frontend/mel_frontend.h"
#include "golden_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <utility>

namespace {

using nlohmann::json;

// Parsed anew on each call. A missing or malformed manifest makes the parser throw, which fails
// the test that asked for it.
json manifest() {
    std::ifstream in(golden::dir() / "frontend" / "manifest.json");
    return json::parse(in);
}

// A table the manifest does not name comes back as an empty list. The test for the key has to come
// first, because operator[] on a const json object must not be given a key that is absent.
std::vector<float> table(const json & config, const char * key) {
    if (!config["tables"].contains(key))
        return {};
    return golden::read_f32(golden::dir() / "frontend" / config["tables"][key].get<std::string>());
}

// The manifest gives the recording's name without its extension.
std::vector<float> audio(const json & entry) {
    return golden::read_wav(golden::dir() / "audio" / (entry["audio"].get<std::string>() + ".wav"));
}

void expect_close(const std::vector<float> & got, const std::vector<float> & want, double atol, double rtol) {
    // The loop indexes both vectors by one counter, so unequal sizes have to stop here. The
    // assertion leaves only this helper; the calling test carries on with its next case.
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0;
    size_t worst_at = 0;
    size_t failures = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double diff = std::abs(static_cast<double>(got[i]) - want[i]);
        // Written as a negated <= so that NaN counts as a failure: every comparison with NaN is
        // false. The allowance grows with the reference: with atol 0.001 and rtol 0.01, a
        // reference value of -2 may be missed by 0.021.
        if (!(diff <= atol + rtol * std::abs(want[i])))
            ++failures;
        if (!(diff <= worst)) {
            worst = diff;
            worst_at = i;
        }
    }
    // One summary instead of a failure per element. The message is built only when the check
    // fails, so two empty vectors never reach got[0].
    EXPECT_EQ(failures, 0u) << "largest difference " << worst << " at " << worst_at << " (got "
                            << got[worst_at] << ", reference " << want[worst_at] << ")";
}

TEST(MelGolden, MatchesReferenceForEveryConvention) {
    const json cases = manifest()["mel"];
    // Guards against a manifest that has lost its cases: the loop would then run few or none and
    // the test would pass without comparing much.
    ASSERT_GE(cases.size(), 10u);
    for (const json & entry : cases) {
        SCOPED_TRACE(entry["name"].get<std::string>());
        const json & c = entry["config"];
        murmex::FrontendConfig config;
        // Each value is converted from JSON to the type of its field. All these keys must be in
        // the manifest's config, since c is const and looking up an absent key is not allowed.
        config.sample_rate = c["sample_rate"];
        config.num_mels = c["num_mels"];
        config.n_fft = c["n_fft"];
        config.win_length = c["win_length"];
        config.hop_length = c["hop_length"];
        config.pre_emphasis = c["pre_emphasis"];
        config.f_min = c["f_min"];
        config.f_max = c["f_max"];
        config.pad_mode = c["pad_mode"];
        config.window = c["window"];
        config.normalize = c["normalize"];
        config.global_log_mel_max = c["global_log_mel_max"];
        config.log_clamp_min = c["log_clamp_min"];
        config.top_db = c["top_db"];
        config.ceil_frame_count = c["ceil_frame_count"];
        config.mel_filterbank = table(c, "mel_filterbank");
        config.window_values = table(c, "window_values");
        const murmex::MelFrontend frontend(config);

        const std::vector<float> samples = audio(entry);
        // Both thread counts are held to the same reference file, so dividing the work may not
        // move a value outside the tolerance.
        for (const int32_t threads : {1, 3}) {
            std::vector<float> out;
            int32_t rows = 0;
            int32_t columns = 0;
            // keep_frames is an argument of compute and not part of the configuration, so it is
            // taken from the manifest here. Without an OK status there would be no output to
            // compare, hence the assertion.
            ASSERT_EQ(frontend.compute(samples.data(), samples.size(), out, &rows, &columns, threads,
                                       c["keep_frames"].get<int32_t>()),
                      MURMEX_STATUS_OK);
            EXPECT_EQ(rows, entry["rows"].get<int32_t>());
            EXPECT_EQ(columns, entry["columns"].get<int32_t>());
            expect_close(
                out,
                golden::read_f32(golden::dir() / "frontend" / (entry["name"].get<std::string>() + ".f32")),
                entry["atol"], entry["rtol"]);
        }
    }
}

TEST(FbankGolden, MatchesKaldiReferenceWithHzLinearTriangles) {
    const json cases = manifest()["fbank"];
    // As above, a shrunken manifest must not pass unnoticed.
    ASSERT_GE(cases.size(), 3u);
    for (const json & entry : cases) {
        SCOPED_TRACE(entry["name"].get<std::string>());
        const json & c = entry["config"];
        murmex::FbankConfig config;
        config.num_mels = c["num_mels"];
        config.sample_rate = c["sample_rate"];
        config.frame_length = c["frame_length"];
        config.frame_shift = c["frame_shift"];
        config.lfr_m = c["lfr_m"];
        config.lfr_n = c["lfr_n"];
        config.output_dim = c["output_dim"];
        config.upscale_samples = c["upscale_samples"];
        config.apply_cmvn = c["apply_cmvn"];
        config.cmvn_shift = table(c, "cmvn_shift");
        config.cmvn_scale = table(c, "cmvn_scale");
        // The configuration is given away here and not read again; the next case builds a new one.
        const murmex::FbankFrontend frontend(std::move(config));

        const std::vector<float> samples = audio(entry);
        std::vector<float> out;
        // The row count is the return value. A wrong count is only noted, and the comparison below
        // still runs and reports its own mismatch.
        EXPECT_EQ(frontend.compute(samples.data(), samples.size(), out), entry["frames"].get<int32_t>());
        // The relative part is 0, so the same absolute difference is allowed for large and small
        // features.
        expect_close(
            out, golden::read_f32(golden::dir() / "frontend" / (entry["name"].get<std::string>() + ".f32")),
            entry["atol"], 0.0);
    }
}

} // namespace
