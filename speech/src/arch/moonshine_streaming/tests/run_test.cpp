// The single run and its greedy decode against transformers' `generate` on the random reference models.

#include "arch/moonshine_streaming/decoder.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace moonshine_streaming_test {
namespace {

namespace ms = murmex::moonshine_streaming;

// The reference's greedy tokens up to the first step whose top-two margin is within 1e-3 (a tie the
// rounding may break either way), and up to its end-of-text token.
std::vector<int32_t> trusted_tokens(ReferenceModel & m, int eos) {
    std::vector<int32_t> out;
    const auto & tokens = m.values["tokens"];
    const auto & margins = m.values["margins"];
    for (size_t i = 0; i < tokens.size() && margins[i] > 1e-3f; ++i) {
        if (static_cast<int>(tokens[i]) == eos) {
            break;
        }
        out.push_back(static_cast<int32_t>(tokens[i]));
    }
    return out;
}

TEST(MoonshineStreamingRun, GreedyTokensMatchGenerate) {
    setenv("MURMEX_NO_REPETITION_GUARD", "1", 1);
    for (const char * name : {"small", "equal"}) {
        for (const bool flash : {true, false}) {
            SCOPED_TRACE(std::string(name) + (flash ? " flash" : " plain"));
            ReferenceModel m;
            std::string why;
            ASSERT_TRUE(m.open(name, why)) << why;
            m.session_of().decoder_flash = flash;
            m.session_of().encoder_flash = flash;
            const auto & audio = m.values["audio"];
            const murmex_status status =
                murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr);
            // 24 frames of 320 samples: a budget of 13 x 7680 / 32000 + 24 = 27 steps, past the
            // reference's 24.
            EXPECT_TRUE(status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED) << status;
            const std::vector<int32_t> expected = trusted_tokens(m, m.typed().hparams.eos_token_id);
            ASSERT_GE(expected.size(), 12u) << "the reference decodes a long stretch";
            const auto & tokens = m.session_of().tokens;
            ASSERT_GE(tokens.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(tokens[i].id, expected[i]) << "token " << i;
            }
        }
    }
    unsetenv("MURMEX_NO_REPETITION_GUARD");
}

TEST(MoonshineStreamingRun, BudgetFollowsTheAudioAndThePositionCap) {
    ms::HParams hp;
    hp.frame_len = 80;
    hp.max_position_embeddings = 448;
    const struct {
        int t_enc, budget;
    } cases[] = {{50, 30}, {24, 27}, {3261, 447}, {3262, 448}, {100000, 448}};
    for (const auto & c : cases) {
        EXPECT_EQ(ms::generation_budget(hp, c.t_enc), c.budget) << c.t_enc;
    }
    hp.frame_len = 0;
    EXPECT_EQ(ms::generation_budget(hp, 50), 448);
}

TEST(MoonshineStreamingRun, RotaryDimensionsAreEven) {
    ms::HParams hp;
    hp.dec_n_heads = 1;
    const struct {
        int hd;
        float factor;
        int dims;
    } cases[] = {{64, 0.8f, 50}, {16, 0.8f, 12}, {20, 0.8f, 16}, {36, 1.0f, 36}};
    for (const auto & c : cases) {
        hp.dec_d_model = c.hd;
        hp.partial_rotary_factor = c.factor;
        EXPECT_EQ(ms::rotary_dims(hp), c.dims) << c.hd;
    }
}

TEST(MoonshineStreamingRun, TooManyFramesForThePositionsIsRefused) {
    ReferenceModel m;
    std::string why;
    ASSERT_TRUE(m.open("small", why)) << why;
    // 256 positions of 320 samples; one sample more makes frame 257.
    std::vector<float> audio(256 * 320 + 1, 0.05f);
    EXPECT_EQ(murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr),
              MURMEX_STATUS_INPUT_TOO_LONG);
}

} // namespace
} // namespace moonshine_streaming_test
