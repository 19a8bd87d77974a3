// The converted small model against transformers' VoxtralRealtimeForConditionalGeneration (float64) on
// the same padded log-mel features and prompts: features, encoder and projector outputs, prefill logits,
// and the greedy tokens of `generate`, by step and speculatively.

#include "core/session.h"
#include "scoped_env.h"
#include "support.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

namespace vr_test {
namespace {

using murmex_test::ScopedEnv;

// A way to run the model: the attention path set through the environment, the cache type, and the
// error allowed against the float64 reference.
struct Road {
    const char * name;
    const char * no_flash; // MURMEX_NO_FLASH value; null leaves flash on
    // Handed to open_session: 1 gives an F32 cache, 2 an F16 one.
    int kv_type;
    // Upper bound for relative_error, so it limits the worst difference against the peak of the
    // whole tensor, not against the element it occurs in.
    double tolerance;
};

// Only the plain F32 road is held to 1e-4; with flash attention or a half-precision cache the
// bound is 20 times wider.
constexpr Road roads[] = {
    {"plain F32", "1", 1, 1e-4},
    {"flash F32", nullptr, 1, 2e-3},
    {"plain F16 cache", "1", 2, 2e-3},
    {"flash F16 cache", nullptr, 2, 2e-3},
};

// Both outputs of one encoder graph, flattened in the order the backend stores them.
struct Encoded {
    std::vector<float> enc;
    std::vector<float> proj;
};

// The reference's features [bins, frames] through the whole-clip encoder.
bool encode(vr::Session & s, const vr::Model & m, const std::vector<float> & mel, Encoded & out) {
    const vr::HParams & hp = m.hparams;
    const size_t bins = static_cast<size_t>(hp.num_mel_bins);
    // The frame count is not stored beside the features, so it comes from the size, which must be
    // a whole multiple of the bins.
    const int32_t frames = static_cast<int32_t>(mel.size() / bins);
    std::vector<float> frame_major(mel.size());
    for (size_t b = 0; b < bins; ++b) {
        for (size_t t = 0; t < static_cast<size_t>(frames); ++t) {
            // The reference keeps a row of frames per bin, the graph wants the bins of a frame
            // together. With 4 bins and 10 frames, bin 2 of frame 3 moves from index 23 to index
            // 14.
            frame_major[t * bins + b] = mel[b * static_cast<size_t>(frames) + t];
        }
    }
    // The graph's tensors are created in the compute context and placed by the scheduler, so both
    // must be ready before the graph is built and allocated.
    if (!vr::reset_compute_context(s, size_t{64} << 20) || vr::ensure_scheduler(s, m) != MURMEX_STATUS_OK) {
        return false;
    }
    const vr::EncoderGraph g = vr::build_encoder_graph(s.compute_ctx, m, frames, s.enc_flash);
    if (g.graph == nullptr || vr::alloc_graph(s, g.graph, "test") != MURMEX_STATUS_OK) {
        return false;
    }
    std::vector<ggml_fp16_t> mask;
    vr::fill_encoder_mask(mask, g.t_enc, hp.enc_sliding_window);
    // Positions count encoder steps, so their number is the graph's t_enc and not the mel frame
    // count.
    std::vector<int32_t> positions(static_cast<size_t>(g.t_enc));
    for (int32_t i = 0; i < g.t_enc; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    // Inputs can be written only after alloc_graph, which gives them backend memory. The byte
    // counts come from the tensors, so the host vectors must be at least that large.
    ggml_backend_tensor_set(g.mel_in, frame_major.data(), 0, ggml_nbytes(g.mel_in));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    if (vr::compute_graph(s, g.graph, "test") != MURMEX_STATUS_OK) {
        return false;
    }
    out.enc.resize(static_cast<size_t>(ggml_nelements(g.enc_out)));
    out.proj.resize(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.enc_out, out.enc.data(), 0, ggml_nbytes(g.enc_out));
    ggml_backend_tensor_get(g.proj_out, out.proj.data(), 0, ggml_nbytes(g.proj_out));
    // Leaves the projector output in the session, where prefill_logits picks it up. The two calls
    // therefore belong together, on one session and for one delay.
    s.audio_embeds = out.proj;
    return true;
}

// The prompt of `delay` through the decoder over the session's audio tokens: last-position logits.
std::vector<float> prefill_logits(vr::Session & s, const vr::Model & m, int32_t delay) {
    const std::vector<int32_t> prompt = reference().ints("prompt." + std::to_string(delay));
    const int32_t p = static_cast<int32_t>(prompt.size());
    // The scales come first because build_prefill_graph takes the tensor made here, and computing
    // them runs a graph of its own on the session's scheduler. Failures return an empty vector,
    // which relative_error turns into infinity, so the comparison fails as well.
    if (vr::apply_ada_time_scale(s, m, delay) != MURMEX_STATUS_OK || !vr::reset_compute_context(s, size_t{64} << 20)) {
        return {};
    }
    const vr::DecoderGraph g = vr::build_prefill_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, p, s.dec_flash, false);
    if (g.graph == nullptr || vr::alloc_graph(s, g.graph, "test") != MURMEX_STATUS_OK) {
        return {};
    }
    std::vector<int32_t> positions(static_cast<size_t>(p));
    // A causal mask: everything starts closed, then row r opens its first r + 1 columns. With p =
    // 4, row 2 starts at index 8 and opens 8 to 10, leaving 11, the later position, closed.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(p) * p, vr::mask_closed);
    for (int32_t r = 0; r < p; ++r) {
        positions[static_cast<size_t>(r)] = r;
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r) * p, r + 1, vr::mask_open);
    }
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, ggml_nbytes(g.input_ids));
    // Copies from the start of the audio embeddings as many bytes as the graph's audio input
    // holds.
    ggml_backend_tensor_set(g.audio, s.audio_embeds.data(), 0, ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    if (vr::compute_graph(s, g.graph, "test") != MURMEX_STATUS_OK) {
        return {};
    }
    // Room for one row of the vocabulary, which is enough because the graph yields logits for a
    // single position.
    std::vector<float> logits(static_cast<size_t>(m.hparams.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    return logits;
}

TEST(VoxtralRealtimeReference, FeaturesMatchTheExtractor) {
    ASSERT_TRUE(reference().ok());
    Model m = load(model_path());
    ASSERT_NE(m, nullptr);
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    for (const int32_t delay : {30, 6}) {
        SCOPED_TRACE(delay);
        const std::vector<float> & clip = short_clip();
        // The padded length depends on the delay, so the two delays are compared with two separate
        // reference tensors.
        const int64_t total = vr::padded_samples(inner(m).hparams, static_cast<int64_t>(clip.size()), delay);
        std::vector<float> padded(static_cast<size_t>(total), 0.0f);
        // Silence surrounds the clip: left_pad_tokens * 1280 zeros before it, 1280 samples being
        // 80 ms at 16 kHz, and whatever is left of the padded length after it.
        std::copy(clip.begin(), clip.end(), padded.begin() + vr::left_pad_tokens * 1280);
        std::vector<float> mel;
        int32_t bins = 0;
        int32_t frames = 0;
        ASSERT_EQ(inner(m).frontend->compute(padded.data(), padded.size(), mel, &bins, &frames, 1, 0),
                  MURMEX_STATUS_OK);
        EXPECT_LT(relative_error(mel, reference().floats("mel.short." + std::to_string(delay))), 1e-5);
    }
}

TEST(VoxtralRealtimeReference, EncoderProjectorAndPrefillOnEveryRoad) {
    ASSERT_TRUE(reference().ok());
    for (const Road & road : roads) {
        SCOPED_TRACE(road.name);
        // Must be in place before the session opens, since that is when the flash switches are
        // read, and it stays set until the road's session is gone.
        ScopedEnv no_flash("MURMEX_NO_FLASH", road.no_flash);
        Model m = load(model_path());
        ASSERT_NE(m, nullptr);
        Session s = open_session(m.get(), road.kv_type);
        ASSERT_NE(s, nullptr);
        // Both delays share a session, so the second pass also checks that scales and audio
        // embeddings of the first are replaced.
        for (const int32_t delay : {30, 6}) {
            SCOPED_TRACE(delay);
            const std::string tag = "short." + std::to_string(delay);
            Encoded e;
            // A failed encode has to stop the test here, or the prefill below would read audio
            // embeddings left by an earlier delay.
            ASSERT_TRUE(encode(inner(s), inner(m), reference().floats("mel." + tag), e));
            EXPECT_LT(relative_error(e.enc, reference().floats("enc_out." + tag)), road.tolerance);
            EXPECT_LT(relative_error(e.proj, reference().floats("proj_out." + tag)), road.tolerance);
            EXPECT_LT(relative_error(prefill_logits(inner(s), inner(m), delay), reference().floats("logits." + tag)),
                      road.tolerance);
        }
    }
}

// Offline decoding at both delays (the run's fixed 30 through murmex_run), by step and with 1, 3 and 8
// drafts: every road gives generate's tokens.
TEST(VoxtralRealtimeReference, GreedyTokensByStepAndSpeculatively) {
    ASSERT_TRUE(reference().ok());
    Model m = load(model_path());
    ASSERT_NE(m, nullptr);
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    const std::vector<float> & clip = short_clip();
    for (const int32_t delay : {30, 6}) {
        const std::vector<int32_t> expected =
            expected_tokens("tokens.short." + std::to_string(delay), inner(m).special.eos_id);
        // Without this an empty reference list would match a run that produced nothing.
        ASSERT_FALSE(expected.empty());
        // 0 decodes one token at a time; 8 is the most drafts spec_drafts ever grants. All runs
        // use the same session, so state left over from one would show up in the next.
        for (const int32_t k : {0, 1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "delay " << delay << " k " << k);
            std::string text;
            ASSERT_EQ(vr::run_offline(inner(s), inner(m), clip.data(), static_cast<int64_t>(clip.size()), delay,
                                      false, k, text),
                      MURMEX_STATUS_OK);
            EXPECT_EQ(inner(s).run_tokens, expected);
            EXPECT_EQ(text, vr::tokens_to_text(inner(m), expected));
        }
    }
    // The public entry point takes no delay here, and its tokens must equal those run_offline gave
    // at delay 30.
    murmex_run_params params;
    murmex_run_params_init(&params);
    ASSERT_EQ(murmex_run(s.get(), clip.data(), static_cast<int>(clip.size()), &params), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(s).run_tokens, expected_tokens("tokens.short.30", inner(m).special.eos_id));
}

} // namespace
} // namespace vr_test
