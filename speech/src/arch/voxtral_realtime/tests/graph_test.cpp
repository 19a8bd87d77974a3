// The graph builders' edges: frame and token counts, the refusals, and the streaming convolution front
// fed in pieces against the whole-clip front.

#include "log_capture.h"
#include "support.h"

#include <gtest/gtest.h>

namespace vr_test {
namespace {

using murmex_test::LogCapture;

// Supplies a loaded model, an open session and a fresh graph context to tests that call the graph
// builders directly. Most checks only build: a refused size must give a null graph, often with a
// given log message, and a size just inside the limit must give a real one. The last test also
// allocates and computes graphs, and compares the convolution front run in pieces with the same
// front run over the whole clip.
struct Fixture {
    // The model is declared before the session because members are built in this order and
    // destroyed in reverse, so the session is opened on a loaded model and goes away first.
    Model model = load(model_path());
    Session session = open_session(model.get());
    vr::Session & s() { return inner(session); }
    const vr::Model & m() { return inner(model); }
    // Resets the session's single compute context, with 64 MiB, and returns it. A graph from an
    // earlier call must not be used after the next one, so results have to be read out before
    // building again.
    ggml_context * ctx() {
        vr::reset_compute_context(s(), size_t{64} << 20);
        return s().compute_ctx;
    }
};

TEST(VoxtralRealtimeGraphs, EncoderFrameAndTokenCounts) {
    Fixture f;
    ASSERT_NE(f.session, nullptr);
    LogCapture log;
    EXPECT_EQ(vr::build_encoder_graph(f.ctx(), f.m(), 4, true).graph, nullptr);
    EXPECT_TRUE(log.contains("invalid n_mel_frames=4"));
    // Five mel frames pass the first check but halve to 2 encoder positions, too few for one audio
    // token.
    EXPECT_EQ(vr::build_encoder_graph(f.ctx(), f.m(), 5, true).graph, nullptr);
    EXPECT_TRUE(log.contains("T_enc=2 too small"));
    const vr::EncoderGraph g = vr::build_encoder_graph(f.ctx(), f.m(), 20, true);
    ASSERT_NE(g.graph, nullptr);
    // 20 mel frames halve to 10 positions, and these give 2 whole tokens; the 2 positions left
    // over yield none.
    EXPECT_EQ(g.t_enc, 10);
    EXPECT_EQ(g.n_tok, 2);
    EXPECT_EQ(g.proj_out->ne[1], 2);
    // A batch of zero clips is refused even though the frame count is the one accepted above.
    EXPECT_EQ(vr::build_encoder_graph_batched(f.ctx(), f.m(), 20, 0, true).graph, nullptr);
}

TEST(VoxtralRealtimeGraphs, BuilderRefusals) {
    Fixture f;
    ASSERT_NE(f.session, nullptr);
    LogCapture log;
    // The chunk length must be positive and even, because the front halves the frame count and an
    // odd piece would leave half a step between chunks.
    EXPECT_EQ(vr::build_embedder_chunk_graph(f.ctx(), f.m(), 7).graph, nullptr);
    EXPECT_EQ(vr::build_embedder_chunk_graph(f.ctx(), f.m(), 0).graph, nullptr);
    EXPECT_TRUE(log.contains("embedder chunk: invalid n_new_mel=7"));
    murmex::causal_lm::KvCache enc;
    const vr::HParams & hp = f.m().hparams;
    // A small cache of 16 positions makes its end easy to reach: 8 new positions at slot 12 would
    // end at 20, while 8 at slot 8 end exactly at 16 and are accepted.
    ASSERT_TRUE(murmex::causal_lm::kv_init(enc, f.m().backends.primary, 16, hp.enc_n_heads, hp.enc_head_dim,
                                           hp.enc_n_layers, GGML_TYPE_F32));
    EXPECT_EQ(vr::build_encoder_chunk_graph(f.ctx(), f.m(), 6, 0, 0, 6, enc, true).graph, nullptr); // not whole tokens
    EXPECT_EQ(vr::build_encoder_chunk_graph(f.ctx(), f.m(), 8, 12, 0, 20, enc, true).graph, nullptr); // past the cache
    EXPECT_NE(vr::build_encoder_chunk_graph(f.ctx(), f.m(), 8, 8, 0, 16, enc, true).graph, nullptr);
    EXPECT_TRUE(log.contains("enc-chunk: invalid arg (n_new=6"));
    // This cache belongs to the test and not to the session, so it is released by hand after the
    // last graph that refers to it.
    murmex::causal_lm::kv_free(enc);

    // One position more than the session's cache holds; the message shows 2049, so the capacity is
    // 2048.
    EXPECT_EQ(vr::build_step_graph(f.ctx(), f.m(), f.s().kv, nullptr, f.s().kv.capacity + 1, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime step: invalid arg (max_n_kv=2049)"));
    EXPECT_NE(vr::build_step_graph(f.ctx(), f.m(), f.s().kv, nullptr, 64, true).graph, nullptr); // plain norms
    // A verify graph over zero tokens is refused.
    EXPECT_EQ(vr::build_verify_graph(f.ctx(), f.m(), f.s().kv, nullptr, 0, 64, true).graph, nullptr);
    murmex::causal_lm::KvCache four;
    // Room for four sequences of 128 positions. The batch size given to a builder must match it: 3
    // is refused below and 4 accepted.
    ASSERT_TRUE(murmex::causal_lm::kv_init_batched(four, f.m().backends.primary, 128, hp.n_kv_heads, hp.head_dim,
                                                   hp.dec_n_layers, 4, GGML_TYPE_F32));
    EXPECT_EQ(vr::build_prefill_graph_batched(f.ctx(), f.m(), four, 4, nullptr, 16, 3, true).graph, nullptr);
    EXPECT_TRUE(log.contains("prefill(batched): invalid arg (T_prompt=16, n_batch=3)"));
    EXPECT_EQ(vr::build_step_graph_batched(f.ctx(), f.m(), four, 4, nullptr, 64, 4, false).graph, nullptr);
    EXPECT_NE(vr::build_prefill_graph_batched(f.ctx(), f.m(), four, 4, nullptr, 16, 4, true).graph, nullptr);
    murmex::causal_lm::kv_free(four);
}

// Consecutive even pieces through the embedder chunk graph, each carrying the two cache outputs, give
// the whole-clip convolution front.
TEST(VoxtralRealtimeGraphs, EmbedderChunksEqualTheWholeFront) {
    ASSERT_TRUE(reference().ok());
    Fixture f;
    ASSERT_NE(f.session, nullptr);
    const vr::HParams & hp = f.m().hparams;
    const std::vector<float> mel = reference().floats("mel.short.30");
    const size_t bins = static_cast<size_t>(hp.num_mel_bins);
    const int32_t frames = 80;
    // Frames per mel bin in the stored reference, which keeps all frames of one bin together.
    const int32_t stride = static_cast<int32_t>(mel.size() / bins);
    std::vector<float> frame_major(bins * frames);
    for (size_t t = 0; t < static_cast<size_t>(frames); ++t) {
        for (size_t b = 0; b < bins; ++b) {
            // Turns the bin-by-bin layout into frame-by-frame, the order in which the graph takes
            // its input, and starts 300 frames into the clip. Bin b of frame t is read from b *
            // stride + t + 300.
            frame_major[t * bins + b] = mel[b * stride + t + 300];
        }
    }
    const vr::EncoderGraph whole = vr::build_encoder_graph(f.ctx(), f.m(), frames, true);
    ASSERT_NE(whole.graph, nullptr);
    ASSERT_EQ(vr::ensure_scheduler(f.s(), f.m()), MURMEX_STATUS_OK);
    // Has to come before allocation: an intermediate tensor not marked as output may have its
    // memory reused by later nodes, and the values read back would be wrong.
    ggml_set_output(whole.embedder_out); // kept by the graph only while dumping
    ASSERT_EQ(vr::alloc_graph(f.s(), whole.graph, "test"), MURMEX_STATUS_OK);
    std::vector<ggml_fp16_t> mask;
    vr::fill_encoder_mask(mask, whole.t_enc, hp.enc_sliding_window);
    std::vector<int32_t> positions(static_cast<size_t>(whole.t_enc));
    for (int32_t i = 0; i < whole.t_enc; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    ggml_backend_tensor_set(whole.mel_in, frame_major.data(), 0, ggml_nbytes(whole.mel_in));
    ggml_backend_tensor_set(whole.positions, positions.data(), 0, ggml_nbytes(whole.positions));
    ggml_backend_tensor_set(whole.mask, mask.data(), 0, ggml_nbytes(whole.mask));
    ASSERT_EQ(vr::compute_graph(f.s(), whole.graph, "test"), MURMEX_STATUS_OK);
    std::vector<float> front(static_cast<size_t>(ggml_nelements(whole.embedder_out)));
    ggml_backend_tensor_get(whole.embedder_out, front.data(), 0, ggml_nbytes(whole.embedder_out));
    std::vector<float> pieces;
    {
        // Zero caches play the part of the left padding that the whole-clip front sees before its
        // first frame.
        std::vector<float> conv0(2 * bins, 0.0f);
        std::vector<float> conv1(static_cast<size_t>(hp.enc_d_model), 0.0f);
        std::vector<float> & out = pieces;
        int32_t at = 0;
        // Even pieces of unequal length that add up to the 80 frames: 24, 40 and 16 start at
        // frames 0, 24 and 64.
        for (const int32_t n : {24, 40, 16}) {
            const vr::EmbedderChunkGraph g = vr::build_embedder_chunk_graph(f.ctx(), f.m(), n);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_EQ(vr::alloc_graph(f.s(), g.graph, "test"), MURMEX_STATUS_OK);
            ggml_backend_tensor_set(g.mel_in, frame_major.data() + static_cast<size_t>(at) * bins, 0, ggml_nbytes(g.mel_in));
            ggml_backend_tensor_set(g.conv0_cache, conv0.data(), 0, ggml_nbytes(g.conv0_cache));
            ggml_backend_tensor_set(g.conv1_cache, conv1.data(), 0, ggml_nbytes(g.conv1_cache));
            ASSERT_EQ(vr::compute_graph(f.s(), g.graph, "test"), MURMEX_STATUS_OK);
            const size_t before = out.size();
            out.resize(before + static_cast<size_t>(ggml_nelements(g.out)));
            ggml_backend_tensor_get(g.out, out.data() + before, 0, ggml_nbytes(g.out));
            // The last two mel frames of this piece become the left context of the next. For the
            // first piece, at = 0 and n = 24, these are frames 22 and 23.
            std::copy_n(frame_major.begin() + static_cast<ptrdiff_t>((at + n - 2) * bins), 2 * bins, conv0.begin());
            // The second convolution's context exists only inside the graph, so it is read back
            // before the next f.ctx() call resets the context.
            ggml_backend_tensor_get(g.conv1_next, conv1.data(), 0, ggml_nbytes(g.conv1_next));
            at += n;
        }
    }
    // 80 mel frames halve to 40 positions, so the pieces together must neither lose nor repeat a
    // position at a seam.
    ASSERT_EQ(pieces.size(), static_cast<size_t>(hp.enc_d_model) * 40);
    EXPECT_LT(relative_error(pieces, front), 1e-6);
}

} // namespace
} // namespace vr_test
