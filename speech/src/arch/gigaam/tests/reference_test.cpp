// The library against the gigaam package's PyTorch modules (tools/reference/gigaam_reference.py): the
// front end against torch.stft with torchaudio's filterbank, the encoder output and CTC log-probabilities
// within 1e-4 relative, and the greedy transducer and CTC tokens exactly.

#include "arch/gigaam/frontend.h"
#include "arch/gigaam/gigaam.h"
#include "small_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace gigaam_test {
namespace {

using murmex::gigaam::GigaamModel;
using murmex::gigaam::GigaamSession;

// Unchecked cast: call it only once m.status is OK and the file is known to hold a GigaAM model.
const GigaamModel & model_of(const Loaded & m) {
    return *static_cast<const GigaamModel *>(m.model);
}

TEST(GigaamReference, FrontEndMatchesTorchStft) {
    Loaded m(golden_path("rnnt.gguf"));
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    Golden g;
    ASSERT_NE(g.data, nullptr);
    const std::vector<float> audio = g.floats("audio");
    std::vector<float> mel;
    int32_t frames = 0;
    ASSERT_EQ(murmex::gigaam::compute_log_mel(model_of(m).frontend, audio.data(), static_cast<int64_t>(audio.size()),
                                              mel, &frames, 3),
              MURMEX_STATUS_OK);
    // Frames start at sample 0 with no padding at either end, so a window of 48 and a hop of 16
    // give (n - 48) / 16 + 1, rounded down. For 100 samples that is 52 / 16 + 1 = 4.
    EXPECT_EQ(frames, static_cast<int32_t>((audio.size() - 48) / 16 + 1));
    EXPECT_LT(relative_error(mel, g.floats("mel")), 1e-5);

    // An odd n_fft takes the direct sum.
    murmex::gigaam::HParams hp;
    // 25 samples give 25 / 2 + 1 = 13 bins, hence the 8 * 13 filterbank below. The window of 20 is
    // shorter than the transform, so its placement inside the 25 samples is tested too.
    hp.n_fft = 25;
    hp.win_length = 20;
    hp.hop_length = 16;
    hp.num_mels = 8;
    murmex::gigaam::Frontend odd;
    murmex::gigaam::build_frontend(hp, murmex::gigaam::Weights{}, odd);
    // The weights passed to build_frontend are empty, so the window and the filterbank are put in
    // afterwards from the reference file.
    odd.window = g.floats("odd.window");
    odd.filterbank = g.floats("odd.filterbank");
    ASSERT_EQ(odd.filterbank.size(), 8u * 13u);
    ASSERT_EQ(murmex::gigaam::compute_log_mel(odd, audio.data(), static_cast<int64_t>(audio.size()), mel, &frames, 2),
              MURMEX_STATUS_OK);
    EXPECT_LT(relative_error(mel, g.floats("odd.mel")), 1e-5);
}

TEST(GigaamReference, TransformOfAnyLengthIsTheDft) {
    // The lengths cover the trivial 1, powers of two, odd 25, and mixtures such as 400 = 16 * 25,
    // which can be halved four times before an odd length is left.
    for (const int32_t n : {1, 2, 12, 25, 64, 400}) {
        SCOPED_TRACE(n);
        murmex::gigaam::HParams hp;
        hp.n_fft = n;
        hp.win_length = n;
        hp.hop_length = 1;
        hp.num_mels = 1;
        murmex::gigaam::Frontend fe;
        murmex::gigaam::build_frontend(hp, murmex::gigaam::Weights{}, fe);
        std::vector<float> x(static_cast<size_t>(n));
        for (int32_t j = 0; j < n; ++j) {
            // The sine does not fit a whole number of periods and the second term repeats every
            // three samples, so energy spreads over many bins and a swapped or mirrored bin shows
            // up.
            x[static_cast<size_t>(j)] = std::sin(0.37f * static_cast<float>(j)) + 0.25f * static_cast<float>(j % 3);
        }
        std::vector<std::complex<float>> out(static_cast<size_t>(n));
        std::vector<float> real_scratch(2 * static_cast<size_t>(n));
        std::vector<std::complex<float>> complex_scratch(2 * static_cast<size_t>(n));
        murmex::gigaam::fft(fe, x.data(), n, out.data(), real_scratch.data(), complex_scratch.data());
        double worst = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            std::complex<double> want = 0.0;
            for (int32_t j = 0; j < n; ++j) {
                // The expression starts with doubles, so neither k * j nor the division by n
                // happens in integers.
                want += double{x[static_cast<size_t>(j)]} *
                        std::polar(1.0, -2.0 * std::numbers::pi * k * j / n);
            }
            worst = std::max(worst, std::abs(want - std::complex<double>(out[static_cast<size_t>(k)])));
        }
        // The bound grows with n because each output sums n terms: 1e-4 for one sample, 0.04 for
        // 400.
        EXPECT_LT(worst, 1e-4 * n);
    }
}

// Log-softmax of the CTC head over our encoder rows, to set beside the package's CTCHead.
std::vector<float> ctc_log_probs(const GigaamModel & m, const std::vector<float> & encoded) {
    const size_t d = static_cast<size_t>(m.hparams.d_model);
    const size_t v = static_cast<size_t>(m.hparams.ctc_num_classes);
    // Rows lie one after another, d values per frame.
    const size_t frames = encoded.size() / d;
    std::vector<float> out(frames * v);
    for (size_t t = 0; t < frames; ++t) {
        double top = -INFINITY;
        for (size_t k = 0; k < v; ++k) {
            double z = m.host.ctc_b[k];
            for (size_t i = 0; i < d; ++i) {
                z += double{m.host.ctc_w[k * d + i]} * encoded[t * d + i];
            }
            out[t * v + k] = static_cast<float>(z);
            top = std::max(top, z);
        }
        double sum = 0.0;
        for (size_t k = 0; k < v; ++k) {
            // Subtracting the largest score first makes the largest term 1, so exp cannot
            // overflow. Scores {2, 0} give sum = 1 + 0.135 = 1.135 and log(sum) = 0.127, hence
            // log-probabilities of -0.127 and -2.127.
            sum += std::exp(out[t * v + k] - top);
        }
        // A separate pass, since the sum needs the whole row before any score may be overwritten.
        for (size_t k = 0; k < v; ++k) {
            out[t * v + k] -= static_cast<float>(top + std::log(sum));
        }
    }
    return out;
}

TEST(GigaamReference, RunsMatchThePackage) {
    Golden g;
    ASSERT_NE(g.data, nullptr);
    const std::vector<float> audio = g.floats("audio");
    for (const char * kind : {"rnnt", "ctc"}) {
        SCOPED_TRACE(kind);
        const std::string k = kind;
        Loaded m(golden_path((k + ".gguf").c_str()), 2);
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
        EXPECT_EQ(std::string(murmex_model_variant_string(m.model)), "gigaam-small-" + k);
        ASSERT_EQ(murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr), MURMEX_STATUS_OK);
        const auto & s = *static_cast<const GigaamSession *>(m.session);
        // Checked before the tokens, so a failure here points at the front end or encoder rather
        // than at the decoder.
        EXPECT_LT(relative_error(s.encoded, g.floats((k + ".encoded").c_str())), 1e-4);
        if (k == "ctc") {
            EXPECT_LT(relative_error(ctc_log_probs(model_of(m), s.encoded), g.floats("ctc.log_probs")), 1e-4);
        }
        // The decoders' argmax margins stay above 0.005, far beyond the encoder's rounding.
        ASSERT_GT(g.number((k + ".margin").c_str()), 5e-3f);
        const std::vector<int32_t> ids = g.ints((k + ".ids").c_str());
        const std::vector<int32_t> frames = g.ints((k + ".frames").c_str());
        // The loop indexes both lists by ids.size(), so a different count has to stop the test.
        ASSERT_EQ(s.tokens.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(s.tokens[i].id, ids[i]) << i;
            // An encoder frame counts as a fixed 40 ms, so frame 3 starts at 120 ms.
            EXPECT_EQ(s.tokens[i].t0_ms, 40 * frames[i]) << i;
        }
        EXPECT_EQ(s.raw_text, g.text((k + ".text").c_str()));
    }
}

TEST(GigaamReference, DeviceRoadOnTheCpuMatchesTheExplicitOne) {
    Golden g;
    const std::vector<float> audio = g.floats("audio");
    std::vector<float> encoded[2];
    for (int road = 0; road < 2; ++road) {
        // Set before the model is loaded, so that loading, session creation and the run all see
        // it. Round 0 goes without it and serves as the reference.
        if (road == 1) {
            setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1);
        }
        Loaded m(golden_path("rnnt.gguf"));
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
        const murmex_status s = murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr);
        // Cleared before the run's status is checked: a failing ASSERT returns at once and would
        // leave the variable set for later tests.
        unsetenv("MURMEX_TEST_GPU_ROADS_ON_CPU");
        ASSERT_EQ(s, MURMEX_STATUS_OK);
        // Copied out, since the session is freed at the end of this round.
        encoded[road] = static_cast<const GigaamSession *>(m.session)->encoded;
    }
    // Flash attention on devices runs in F16; its tolerance holds here too.
    EXPECT_LT(relative_error(encoded[1], encoded[0]), 1e-3);
}

} // namespace
} // namespace gigaam_test
