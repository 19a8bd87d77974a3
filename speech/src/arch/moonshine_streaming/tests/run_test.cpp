// The single run and its greedy decode against transformers' `generate` on the random reference models.

#include "arch/moonshine_streaming/decoder.h"
#include "arch/moonshine_streaming/encoder.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace moonshine_streaming_test {
namespace {

namespace ms = murmex::moonshine_streaming;

// The reference's greedy tokens up to the first step whose top-two margin is within 1e-3 (a tie the
// rounding may break either way), and up to its end-of-text token.
std::vector<int32_t> trusted_tokens(ReferenceModel & m, int eos) {
    // The tokens and margins arrays run in parallel, one entry for each decoding step. Stopping at
    // the first near tie is needed because a different choice there changes the input of all later
    // steps. The end token itself is not included.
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

// The decoder on the start token over the reference's frames: log-probabilities of the first step.
std::vector<float> first_step(ReferenceModel & m, bool flash) {
    // Runs by hand the steps before the first token: encode the audio, adapt the t frames, size
    // the cache, fill its cross-attention part, then decode one token. The caller must have made
    // the scheduler already, as it is used here directly.
    auto & session = m.session_of();
    const auto & model = m.typed();
    const auto & audio = m.values["audio"];
    std::vector<float> frames, adapted;
    int32_t t = 0;
    EXPECT_EQ(
        ms::encode_window(session, model, audio.data(), static_cast<int>(audio.size()), false, frames, t),
        MURMEX_STATUS_OK);
    EXPECT_EQ(ms::run_adapter(session, model, frames.data(), t, 0, false, adapted), MURMEX_STATUS_OK);
    EXPECT_EQ(ms::ensure_kv_cache(session, model, t), MURMEX_STATUS_OK);
    EXPECT_TRUE(ms::reset_compute_context(session, size_t{4} << 20));
    // This graph computes the cross-attention keys and values from the adapted frames into
    // session.kv, where the decoder graph reads them. It therefore has to be computed before the
    // decoder graph runs.
    const ms::CrossKvGraph cross =
        ms::build_cross_kv_graph(session.compute_ctx, model.weights, model.hparams, session.kv, t);
    ggml_backend_sched_reset(session.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(session.sched, cross.graph));
    ggml_backend_tensor_set(cross.adapted, adapted.data(), 0, adapted.size() * sizeof(float));
    EXPECT_EQ(ggml_backend_sched_graph_compute(session.sched, cross.graph), GGML_STATUS_SUCCESS);
    // The compute context is used again for the decoder graph, so nothing from the cross graph may
    // be touched after this line. Its results live on in the cache.
    EXPECT_TRUE(ms::reset_compute_context(session, size_t{4} << 20));
    const ms::DecoderGraph g = ms::build_decoder_graph(session.compute_ctx, model.weights, model.hparams,
                                                       session.kv, 1, 0, t, false, flash);
    ggml_backend_sched_reset(session.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(session.sched, g.graph));
    // One token at position 0 with nothing in the cache before it, matching the 1 and 0 passed to
    // build_decoder_graph.
    const int32_t token = model.hparams.decoder_start_token_id, position = 0;
    ggml_backend_tensor_set(g.tokens, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.positions, &position, 0, sizeof position);
    EXPECT_EQ(ggml_backend_sched_graph_compute(session.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    return out;
}

std::vector<float> log_softmax(std::vector<float> v) {
    // Subtracting the maximum first keeps every exponent at or below 0, so large logits cannot
    // overflow. The values {1, 3} become exp(-2) + exp(0) = 1.135 as the sum.
    const float top = *std::max_element(v.begin(), v.end());
    double sum = 0.0;
    for (const float x : v) {
        sum += std::exp(double{x} - top);
    }
    for (float & x : v) {
        x = static_cast<float>(x - top - std::log(sum));
    }
    return v;
}

// The decoder gives log-probabilities and the reference holds raw logits, so the reference is
// normalised before the two are compared. Both attention paths are held to the same bound on both
// models.
TEST(MoonshineStreamingRun, FirstStepMatchesTheReference) {
    for (const char * name : {"small", "equal"}) {
        for (const bool flash : {true, false}) {
            SCOPED_TRACE(std::string(name) + (flash ? " flash" : " plain"));
            ReferenceModel m;
            std::string why;
            ASSERT_TRUE(m.open(name, why)) << why;
            ASSERT_EQ(ms::ensure_scheduler(m.session_of(), m.typed()), MURMEX_STATUS_OK);
            const std::vector<float> got = first_step(m, flash);
            const std::vector<float> want = log_softmax(m.values["first_logits"]);
            EXPECT_LT(relative_rms(got, want), 1e-4);
            // A small overall error could still swap two close values, so the winning token is
            // compared as well.
            EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(),
                      std::max_element(want.begin(), want.end()) - want.begin());
        }
    }
}

TEST(MoonshineStreamingRun, GreedyTokensMatchGenerate) {
    // The variable applies to the whole process and is set before the first session is opened, so
    // all four runs decode under it.
    setenv("MURMEX_NO_REPETITION_GUARD", "1", 1);
    for (const char * name : {"small", "equal"}) {
        for (const bool flash : {true, false}) {
            SCOPED_TRACE(std::string(name) + (flash ? " flash" : " plain"));
            ReferenceModel m;
            std::string why;
            ASSERT_TRUE(m.open(name, why)) << why;
            // Both switches are set on the session before the run, so that encoder and decoder
            // take the path under test.
            m.session_of().decoder_flash = flash;
            m.session_of().encoder_flash = flash;
            const auto & audio = m.values["audio"];
            const murmex_status status =
                murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr);
            // 24 frames of 320 samples: a budget of 13 x 7680 / 32000 + 24 = 27 steps, past the
            // reference's 24.
            EXPECT_TRUE(status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED) << status;
            const std::vector<int32_t> expected = trusted_tokens(m, m.typed().hparams.eos_token_id);
            // Without this floor an early tie would leave few or no tokens, and the loop below
            // would pass without checking much.
            ASSERT_GE(expected.size(), 12u) << "the reference decodes a long stretch";
            const auto & tokens = m.session_of().tokens;
            // The run may go further than the list, which ends at a tie or before the end token,
            // so only the common start is compared.
            ASSERT_GE(tokens.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(tokens[i].id, expected[i]) << "token " << i;
            }
        }
    }
    unsetenv("MURMEX_NO_REPETITION_GUARD");
}

// The budget is 13 tokens for every 32000 samples, rounded down, plus 24, and at most the position
// count. With 320 samples a frame, 50 frames give 6.5, so 6 + 24 = 30. Frames 3261 and 3262 give
// 423.93 and 424.06, the last step below the cap of 448 and the first to reach it.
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
    // Without a frame length the audio's duration is unknown, and the position count alone limits
    // the run.
    hp.frame_len = 0;
    EXPECT_EQ(ms::generation_budget(hp, 50), 448);
}

// Rotation works on pairs, so the product of head width and factor is rounded down to an even
// number: 64 x 0.8 = 51.2 gives 50, and 16 x 0.8 = 12.8 gives 12.
TEST(MoonshineStreamingRun, RotaryDimensionsAreEven) {
    ms::HParams hp;
    // With a single head the model width is the head width, so each case can set it directly.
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
    // A started frame counts as a whole one, so the single extra sample is enough. The run is
    // refused outright and not cut to the 256 frames that fit.
    EXPECT_EQ(murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr),
              MURMEX_STATUS_INPUT_TOO_LONG);
}

} // namespace
} // namespace moonshine_streaming_test
