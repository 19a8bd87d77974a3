// Encoder geometry and inputs, and the checks of the graph builders.

#include "log_capture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qwen3_asr_test {
namespace {

using murmex_test::LogCapture;

// The first tests check plain arithmetic without a model: how mel frames split into chunks and
// tokens, how chunks are laid out in memory, and the sinusoid table. The rest use a fixture that
// loads a small model, makes a single and a batched cache of 64 positions, and asks the builders
// for graphs without computing them. A good call must return a graph; a bad one must return a null
// graph and log the reason, so the refusals check both.
TEST(Qwen3AsrEncoderGeometry, ChunksAndTokensFollowTheFrameCount) {
    qa::QwenAsrHParams hp;
    hp.enc_n_window = 50;
    struct Case {
        int frames, chunks, last_frames, per_chunk, last_tokens, padded, valid;
    };
    // A window of 50 makes chunks of 100 frames. The token counts fit three halvings rounded up:
    // 100, 50, 25, 13 for a full chunk and 50, 25, 13, 7 for half of one. So 250 frames make 3
    // chunks, 3 x 13 = 39 padded tokens and 13 + 13 + 7 = 33 valid ones.
    const Case cases[] = {
        {100, 1, 100, 13, 13, 13, 13}, // exactly one chunk
        {101, 2, 1, 13, 1, 26, 14},    // one frame spills into a second chunk
        {1, 1, 1, 13, 1, 13, 1},       {250, 3, 50, 13, 7, 39, 33}, {0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case & c : cases) {
        const qa::EncoderGeometry g = qa::encoder_geometry(c.frames, hp);
        EXPECT_EQ(g.chunk_frames, 100) << c.frames;
        EXPECT_EQ(g.n_chunks, c.chunks) << c.frames;
        EXPECT_EQ(g.last_chunk_frames, c.last_frames) << c.frames;
        EXPECT_EQ(g.per_chunk_tokens, c.per_chunk) << c.frames;
        EXPECT_EQ(g.last_chunk_tokens, c.last_tokens) << c.frames;
        EXPECT_EQ(g.padded_tokens, c.padded) << c.frames;
        EXPECT_EQ(g.valid_tokens, c.valid) << c.frames;
    }
    // A zero window would mean chunks of zero frames, so the geometry must answer with no chunks
    // instead of dividing by it.
    hp.enc_n_window = 0;
    EXPECT_EQ(qa::encoder_geometry(100, hp).n_chunks, 0);
}

TEST(Qwen3AsrEncoderGeometry, ChunkBufferIsTimeFastestAndZeroPadded) {
    qa::QwenAsrHParams hp;
    hp.enc_n_window = 2; // chunks of 4 frames
    const int mels = 2;
    const int frames = 6;
    std::vector<float> mel(mels * frames);
    for (int m = 0; m < mels; ++m) {
        for (int t = 0; t < frames; ++t) {
            // The input holds one band after another, and each value names its place: band 1,
            // frame 2 is 13.
            mel[static_cast<size_t>(m * frames + t)] = static_cast<float>(10 * m + t + 1);
        }
    }
    const qa::EncoderGeometry g = qa::encoder_geometry(frames, hp);
    // Filling with -1 first shows whether the packer writes the zero padding itself or leaves it
    // to the caller.
    std::vector<float> out(static_cast<size_t>(g.chunk_frames * mels * g.n_chunks), -1.0f);
    qa::pack_mel_chunks(mel.data(), mels, frames, g, out.data());
    // Six frames fill one chunk of 4 and half of the next. Within a chunk, band 0 comes whole
    // before band 1, so the second chunk reads 5, 6, 0, 0 and then 15, 16, 0, 0.
    const std::vector<float> expected = {1, 2, 3, 4, 11, 12, 13, 14, 5, 6, 0, 0, 15, 16, 0, 0};
    EXPECT_EQ(out, expected);
}

TEST(Qwen3AsrEncoderGeometry, SinusoidsRestartPerChunkAndNeedEvenChannels) {
    // Three positions of 8 channels: each row holds 4 sines and then 4 cosines, so position 2
    // starts at index 16.
    const std::vector<float> t = qa::sinusoid_table(8, 3, 10000.0);
    ASSERT_EQ(t.size(), 24u);
    // Position 0: sines 0, cosines 1.
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(t[static_cast<size_t>(j)], 0.0f);
        EXPECT_EQ(t[static_cast<size_t>(4 + j)], 1.0f);
    }
    // Position 2, channel 1: sin(2 * exp(-ln(1e4) / 3)).
    EXPECT_NEAR(t[16 + 1], std::sin(2.0 * std::exp(-std::log(10000.0) / 3.0)), 1e-7);
    // The last cosine of the row. The exponent is divided by 3, one less than the half width, so
    // channel 3 reaches the full 1/10000 rate.
    EXPECT_NEAR(t[16 + 4 + 3], std::cos(2.0 * 1e-4), 1e-7);
    // An odd width cannot be split into equal sine and cosine halves, and no value other than zero
    // may come back.
    for (float v : qa::sinusoid_table(7, 3, 10000.0)) {
        EXPECT_EQ(v, 0.0f);
    }
}

// Members are destroyed in reverse order, so both caches go before the model whose backend they
// were made on, and the model goes before its file. Keep that order when adding members.
class Qwen3AsrBuilders : public ::testing::Test {
protected:
    void SetUp() override {
        model = load(file.path());
        ASSERT_TRUE(model);
        // 64 MiB for descriptions only, since no_alloc is set. Graphs built in one test pile up
        // here until TearDown.
        ggml_init_params params{64u << 20, nullptr, true};
        ctx = ggml_init(params);
        const qa::QwenAsrHParams & hp = inner(model).hparams;
        ASSERT_TRUE(murmex::causal_lm::kv_init(kv, inner(model).primary_backend, 64, hp.dec_n_kv_heads,
                                               hp.dec_head_dim, hp.dec_n_layers, GGML_TYPE_F32));
        ASSERT_TRUE(murmex::causal_lm::kv_init_batched(batch_kv, inner(model).primary_backend, 64,
                                                       hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, 2,
                                                       GGML_TYPE_F32));
    }
    // This also runs when SetUp stops early; ctx is then still null, which ggml_free accepts.
    void TearDown() override { ggml_free(ctx); }

    const qa::QwenAsrWeights & w() const { return inner(model).weights; }
    const qa::QwenAsrHParams & hp() const { return inner(model).hparams; }

    ModelFile file{SmallModel{}};
    Model model;
    ggml_context * ctx = nullptr;
    qa::KvCache kv;
    qa::KvCache batch_kv;
};

TEST_F(Qwen3AsrBuilders, PrefillTakesAudioAtEitherEndAndRefusesBadSplits) {
    // The arguments after the cache are prompt length, audio length, prefix and suffix. The audio
    // may open the prompt (0 + 4 + 6), close it (6 + 4 + 0) or be all of it, with and without
    // flash attention.
    for (bool flash : {false, true}) {
        EXPECT_NE(qa::build_prefill_graph(ctx, w(), hp(), kv, 10, 4, 0, 6, flash, true).graph, nullptr);
        EXPECT_NE(qa::build_prefill_graph(ctx, w(), hp(), kv, 10, 4, 6, 0, flash, false).graph, nullptr);
        EXPECT_NE(qa::build_prefill_graph(ctx, w(), hp(), kv, 4, 4, 0, 0, flash, true).graph, nullptr);
    }
    LogCapture logs;
    EXPECT_EQ(qa::build_prefill_graph(ctx, w(), hp(), kv, 10, 4, 2, 3, true, true).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "prefix_len(2) + T_enc(4) + suffix_len(3) != T_prompt(10)"));
    // Here 5 + 0 + 5 does add up to 10, so the refusal can only come from the empty audio.
    EXPECT_EQ(qa::build_prefill_graph(ctx, w(), hp(), kv, 10, 0, 5, 5, true, true).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=10, T_enc=0)"));
    // The split is right again, 0 + 4 + 61 = 65, and only the 64 positions of the cache are
    // exceeded.
    EXPECT_EQ(qa::build_prefill_graph(ctx, w(), hp(), kv, 65, 4, 0, 61, true, true).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "T_prompt=65 exceeds kv_cache.n_ctx=64"));
    const qa::KvCache empty;
    EXPECT_EQ(qa::build_prefill_graph(ctx, w(), hp(), empty, 10, 4, 0, 6, true, true).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized"));
}

// The limit is inclusive: 64 uses the whole cache, 65 is one past it, and an empty window is
// refused as well.
TEST_F(Qwen3AsrBuilders, StepWindowMayFillTheCacheButNotPassIt) {
    EXPECT_NE(qa::build_step_graph(ctx, w(), hp(), kv, 64, false).graph, nullptr);
    EXPECT_NE(qa::build_step_graph(ctx, w(), hp(), kv, 64, true).graph, nullptr);
    LogCapture logs;
    EXPECT_EQ(qa::build_step_graph(ctx, w(), hp(), kv, 65, true).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr step: max_n_kv=65 exceeds kv_cache.n_ctx=64"));
    EXPECT_EQ(qa::build_step_graph(ctx, w(), hp(), kv, 0, true).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=0)"));
}

TEST_F(Qwen3AsrBuilders, BatchedGraphsNeedFlashAndAMatchingCache) {
    EXPECT_NE(qa::build_prefill_graph_batched(ctx, w(), hp(), batch_kv, 20, 4, 2, true).graph, nullptr);
    EXPECT_NE(qa::build_step_graph_batched(ctx, w(), hp(), batch_kv, 64, 2, true).graph, nullptr);
    LogCapture logs;
    EXPECT_EQ(qa::build_prefill_graph_batched(ctx, w(), hp(), batch_kv, 20, 4, 2, false).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash"));
    EXPECT_EQ(qa::build_step_graph_batched(ctx, w(), hp(), batch_kv, 64, 2, false).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr step(batched): requires use_flash"));
    // The cache was made for 2 utterances, so a batch of 3 must be refused by both batched
    // builders even though the lengths fit.
    EXPECT_EQ(qa::build_prefill_graph_batched(ctx, w(), hp(), batch_kv, 20, 4, 3, true).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch"));
    EXPECT_EQ(qa::build_step_graph_batched(ctx, w(), hp(), batch_kv, 64, 3, true).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=2 != 3"));
    EXPECT_EQ(qa::build_step_graph_batched(ctx, w(), hp(), batch_kv, 65, 2, true).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=65 exceeds n_ctx=64"));
}

TEST_F(Qwen3AsrBuilders, EncoderRefusesNoChunks) {
    // A default geometry has no chunks. The batched builder takes plain counts instead, so there
    // the batch size is the zero one.
    qa::EncoderGeometry none;
    LogCapture logs;
    EXPECT_EQ(qa::build_encoder_graph(ctx, w(), hp(), none, GGML_TYPE_F32).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "n_chunks=0)"));
    EXPECT_EQ(qa::build_encoder_graph_batched(ctx, w(), hp(), 2, 0, GGML_TYPE_F16).graph, nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR,
                              "qwen3_asr encoder(batched): invalid arg (n_chunks_max=2, n_batch=0)"));
}

} // namespace
} // namespace qwen3_asr_test
