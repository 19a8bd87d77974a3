// Graph geometry: stacked features, attention blocks and their masks, projector windows, the decoder's
// argument checks, and the sizes a run derives from its prompt.

#include "arch/granite/encode.h"
#include "arch/granite/graphs.h"
#include "arch/granite/prompt.h"
#include "support.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>

namespace granite_test {
namespace {

TEST(GraniteGraphs, FeaturesStackPairsOfFramesAndDropAnOddOne) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const gr::GraniteModel & m = inner(model);
    // 960 samples at a hop of 160 give 6 + 1 centred frames. They form 3 pairs, the seventh frame
    // is dropped, and a row holds 2 * 16 = 32 values.
    const std::vector<float> audio = speech_prefix(6 * 160); // 7 centred frames
    std::vector<float> out;
    int t = 0;
    ASSERT_EQ(gr::stack_features(*m.frontend, audio.data(), static_cast<int>(audio.size()), 1, out, t),
              MURMEX_STATUS_OK);
    EXPECT_EQ(t, 3);
    ASSERT_EQ(out.size(), 3u * 32u);
    // Row 1 holds frames 2 and 3, each a whole mel column.
    std::vector<float> mel;
    int32_t mels = 0;
    int32_t frames = 0;
    ASSERT_EQ(m.frontend->compute(audio.data(), audio.size(), mel, &mels, &frames, 1, 7), MURMEX_STATUS_OK);
    EXPECT_EQ(frames, 7);
    for (int b = 0; b < 16; ++b) {
        // The two buffers are laid out differently: mel keeps all 7 frames of one band together,
        // while out keeps all bands of one frame together. For band 1, out[33] must equal mel[9]
        // and out[49] must equal mel[10].
        EXPECT_EQ(out[32 + b], mel[static_cast<size_t>(b) * 7 + 2]);
        EXPECT_EQ(out[32 + 16 + b], mel[static_cast<size_t>(b) * 7 + 3]);
    }
    // 100 samples yield one frame, which has no partner, so there is no row to return.
    const std::vector<float> one_frame = speech_prefix(100);
    EXPECT_EQ(gr::stack_features(*m.frontend, one_frame.data(), 100, 1, out, t),
              MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(gr::stack_features(*m.frontend, nullptr, 100, 1, out, t), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(GraniteGraphs, RelativeRowsAndTheLastBlockMask) {
    // A block of 4 has 2 * 4 - 1 = 7 relative offsets, from 3 down to -3. Each is shifted by 5,
    // which gives 8 down to 2.
    EXPECT_EQ(gr::relative_position_rows(4, 5), (std::vector<int32_t>{8, 7, 6, 5, 4, 3, 2}));
    // With one real frame in a block of 4, column 0 is open and the others are closed. Rows of
    // padded frames keep column 0 open as well, because a row closed throughout would turn into
    // NaN in the softmax.
    const std::vector<float> mask = gr::last_block_mask(4, 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(mask[static_cast<size_t>(i) * 4], 0.0f);
        for (int j = 1; j < 4; ++j) {
            EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(i) * 4 + j]) &&
                        mask[static_cast<size_t>(i) * 4 + j] < 0);
        }
    }
    // A full block hides nothing.
    for (const float v : gr::last_block_mask(4, 4)) {
        EXPECT_EQ(v, 0.0f);
    }
}

// Owns a ggml context of 64 MiB for metadata only: with no_alloc set, graphs can be built and
// their shapes read without tensor data. The destructor frees the context, so a Ctx must not be
// copied.
struct Ctx {
    ggml_context * ctx = nullptr;
    Ctx() {
        ggml_init_params p{64u << 20, nullptr, true};
        ctx = ggml_init(p);
    }
    ~Ctx() { ggml_free(ctx); }
};

TEST(GraniteGraphs, EncoderBlocksPadTheLastBlockOnly) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const gr::GraniteModel & m = inner(model);
    // Exactly c frames fill one block and need no padding tensor. One more frame opens a second
    // block with 1 real frame and c - 1 zero frames, yet the output has c + 1 rows, so the padding
    // is cut off again.
    const int c = m.hparams.encoder.context_size;
    {
        Ctx x;
        const gr::EncoderGraph g = gr::build_encoder_graph(x.ctx, m.tensors, m.hparams, c);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.nb, 1);
        EXPECT_EQ(g.last_len, c);
        EXPECT_EQ(g.zero_pad, nullptr);
        EXPECT_EQ(g.output->ne[0], 64); // the block joined on, then the final output
    }
    Ctx x;
    const gr::EncoderGraph g = gr::build_encoder_graph(x.ctx, m.tensors, m.hparams, c + 1);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.nb, 2);
    EXPECT_EQ(g.last_len, 1);
    ASSERT_NE(g.zero_pad, nullptr);
    EXPECT_EQ(g.zero_pad->ne[1], c - 1);
    EXPECT_EQ(g.output->ne[1], c + 1);
}

// The projector's tokens of the first window, for `frames` of random encoder output.
std::vector<float> project(const Model & model, const std::vector<float> & enc, int t,
                           gr::ProjectorGraph * shape) {
    const gr::GraniteModel & m = inner(model);
    const Session session = open_session(model.get());
    gr::GraniteSession & s = inner(session);
    // The compute context must exist before the graph is built in it, and the scheduler before the
    // graph is allocated.
    if (gr::reset_compute_ctx(s, 16) != MURMEX_STATUS_OK || !gr::ensure_scheduler(s, m)) {
        return {};
    }
    const gr::ProjectorGraph g = gr::build_projector_graph(s.compute_ctx, m.tensors, m.hparams, t);
    *shape = g;
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return {};
    }
    // Copies only as many bytes as the input tensor holds, so enc may be longer than t frames but
    // never shorter.
    ggml_backend_tensor_set(g.enc_in, enc.data(), 0, ggml_nbytes(g.enc_in));
    // The padding tensor exists only when t does not fill its last window. Allocated memory holds
    // arbitrary values, so the zeros have to be written.
    if (g.enc_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.enc_pad)), 0.0f);
        ggml_backend_tensor_set(g.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return {};
    }
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    return out;
}

TEST(GraniteGraphs, ProjectorWindowsAreIndependent) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    // 31 frames of 64 values, enough for the longest case. The shorter cases read the start of the
    // same data, which makes their windows comparable.
    std::vector<float> enc(64 * 31);
    for (size_t i = 0; i < enc.size(); ++i) {
        enc[i] = std::sin(0.37f * static_cast<float>(i));
    }
    struct Case {
        int t, nw, pad, n_audio;
    };
    std::vector<std::vector<float>> outputs;
    // A window takes 15 frames and gives 3 tokens. 31 frames need 3 windows, so 45 - 31 = 14
    // frames are padding and 9 tokens come out. A single frame still costs a whole window.
    for (const Case c : {Case{30, 2, 0, 6}, Case{31, 3, 14, 9}, Case{1, 1, 14, 3}, Case{15, 1, 0, 3}}) {
        SCOPED_TRACE(c.t);
        gr::ProjectorGraph g;
        outputs.push_back(project(model, enc, c.t, &g));
        EXPECT_EQ(g.nw, c.nw);
        EXPECT_EQ(g.pad, c.pad);
        EXPECT_EQ(g.n_audio, c.n_audio);
        // The pointer may only be compared with null here, since the session behind it was local
        // to project.
        EXPECT_EQ(g.enc_pad != nullptr, c.pad > 0);
        EXPECT_EQ(outputs.back().size(), static_cast<size_t>(c.n_audio) * 64);
    }
    // Frames after a whole window leave that window's tokens as they were.
    const size_t window = 3 * 64;
    // The runs over 30 and 31 frames share their first two windows, so those 6 tokens must agree.
    // The loop after it does the same for the 15-frame run and the first window.
    for (size_t k = 0; k < 2 * window; ++k) {
        EXPECT_NEAR(outputs[0][k], outputs[1][k], 1e-5f);
    }
    for (size_t k = 0; k < window; ++k) {
        EXPECT_NEAR(outputs[3][k], outputs[0][k], 1e-5f);
    }
}

TEST(GraniteGraphs, DecoderBuildersCheckTheirGeometry) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const gr::GraniteModel & m = inner(model);
    murmex::causal_lm::KvCache cache;
    const auto & d = m.hparams.decoder;
    ASSERT_TRUE(
        murmex::causal_lm::kv_init(cache, m.backends.primary, 64, d.n_kv_heads, d.head_dim, d.n_layers, 0));
    Ctx x;
    // The total must equal the sum of its parts: 9 + 10 + 20 = 39 passes and 40 does not. In the
    // next two calls the sum is right, so they are refused for other reasons: 65 rows exceed the
    // cache of 64, and a part that must not be empty is 0.
    EXPECT_NE(gr::build_prefill_graph(x.ctx, m.tensors, m.hparams, cache, 39, 9, 10, 20, true).graph,
              nullptr);
    EXPECT_EQ(gr::build_prefill_graph(x.ctx, m.tensors, m.hparams, cache, 40, 9, 10, 20, true).graph,
              nullptr);
    EXPECT_EQ(gr::build_prefill_graph(x.ctx, m.tensors, m.hparams, cache, 65, 45, 10, 10, true).graph,
              nullptr);
    EXPECT_EQ(gr::build_prefill_graph(x.ctx, m.tensors, m.hparams, cache, 30, 0, 10, 20, true).graph,
              nullptr);
    Ctx y;
    // The step graph may span the whole cache, 64 rows, but not one more. A cache that was never
    // allocated is refused at any size.
    EXPECT_NE(gr::build_step_graph(y.ctx, m.tensors, m.hparams, cache, 64, true).graph, nullptr);
    EXPECT_EQ(gr::build_step_graph(y.ctx, m.tensors, m.hparams, cache, 65, true).graph, nullptr);
    murmex::causal_lm::KvCache none;
    EXPECT_EQ(gr::build_step_graph(y.ctx, m.tensors, m.hparams, none, 8, true).graph, nullptr);
    // The batched graphs are flash-only and need a cache of their batch.
    EXPECT_EQ(gr::build_step_graph_batched(y.ctx, m.tensors, m.hparams, cache, 8, 1, false).graph, nullptr);
    // This cache was made for a single sequence, so a batch of 2 does not match it even with flash
    // attention on.
    EXPECT_EQ(gr::build_step_graph_batched(y.ctx, m.tensors, m.hparams, cache, 8, 2, true).graph, nullptr);
    murmex::causal_lm::kv_free(cache);
}

TEST(GraniteGraphs, RoomBudgetAndCacheSize) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const gr::GraniteModel & m = inner(model);
    // 300 audio tokens are 30 s: twelve tokens a second, three times that for word timestamps.
    EXPECT_EQ(gr::generation_budget(m, nullptr, 300), 360);
    murmex_run_params words = run_params();
    words.timestamps = MURMEX_TIMESTAMPS_WORD;
    EXPECT_EQ(gr::generation_budget(m, &words, 300), 1080);
    EXPECT_EQ(gr::generation_budget(m, nullptr, 0), 0);

    struct Case {
        int32_t n_ctx;
        int64_t t, wanted;
        bool fits;
        int64_t budget;
        int32_t cache;
    };
    // The wanted budget is raised to at least 256 and lowered to the room left. 744 of 1000 leaves
    // exactly 256 and still fits, while 800 leaves 200 and does not. The cache is the prompt plus
    // the budget, rounded up to a multiple of 256: 360 + 360 = 720 gives 768.
    const Case cases[] = {
        {4096, 360, 360, true, 360, 768},     {1000, 800, 360, false, 0, 0},
        {1000, 744, 360, true, 256, 1024},    {4096, 100, 10, true, 256, 512},
        {4096, 3000, 1080, true, 1080, 4096},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.t);
        const gr::SinglePlan plan = gr::plan_single(c.n_ctx, c.t, c.wanted);
        EXPECT_EQ(plan.fits, c.fits);
        EXPECT_EQ(plan.budget, c.budget);
        EXPECT_EQ(plan.cache_size, c.cache);
    }
    // The batched cache grows in coarser steps than the single one: 720 rows take 1024 here
    // instead of 768, and 1500 take 2048. The context is the upper limit, so 5000 gives 4096, and
    // a context of 600 gives 600 even for 100 rows.
    EXPECT_EQ(gr::batched_cache_size(360 + 360, 4096), 1024);
    EXPECT_EQ(gr::batched_cache_size(1500, 4096), 2048);
    EXPECT_EQ(gr::batched_cache_size(5000, 4096), 4096);
    EXPECT_EQ(gr::batched_cache_size(100, 600), 600);
}

} // namespace
} // namespace granite_test
