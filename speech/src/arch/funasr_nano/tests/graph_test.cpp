// Audio token counts, dump stages and the checks of the graph builders.

#include "log_capture.h"
#include "support.h"

#include "arch/funasr_nano/audio_graphs.h"
#include "arch/funasr_nano/decoder.h"

#include <gtest/gtest.h>

namespace funasr_nano_test {
namespace {

using murmex_test::LogCapture;

// The low rate takes one token for each 8 frames begun, rounding up: 8 frames give 1, 9 give 2 and
// 17 give 3. The full rate keeps the frame count, and zero frames give zero tokens in both.
TEST(FunAsrNanoGraphs, AudioTokensAtTheLowFrameRate) {
    const struct {
        int frames, low, full;
    } cases[] = {{1, 1, 1}, {8, 1, 8}, {9, 2, 9}, {16, 2, 16}, {17, 3, 17}, {0, 0, 0}};
    for (const auto & c : cases) {
        EXPECT_EQ(fn::audio_token_count(c.frames, true), c.low) << c.frames;
        EXPECT_EQ(fn::audio_token_count(c.frames, false), c.full) << c.frames;
    }
}

// The arguments are the number of layers and the index of the middle one. A layer that would earn
// two names gets only the first, so with (2, 1) layer 1 is "mid" and there is no "last", while (4,
// 2) names layers 0, 2 and 3.
TEST(FunAsrNanoGraphs, StagedLayersNameFirstMidAndLastOnce) {
    using Staged = std::vector<std::pair<int, const char *>>;
    // Names are turned into strings because comparing const char pointers would compare addresses
    // and not text.
    const auto indices = [](const Staged & s) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto & [i, name] : s) {
            out.emplace_back(i, name);
        }
        return out;
    };
    using V = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(indices(fn::staged_layers(1, 0)), (V{{0, "0"}}));             // n_blocks 2: layer 0 only
    EXPECT_EQ(indices(fn::staged_layers(2, 1)), (V{{0, "0"}, {1, "mid"}})); // n_blocks 3: mid is the last
    EXPECT_EQ(indices(fn::staged_layers(4, 2)), (V{{0, "0"}, {2, "mid"}, {3, "last"}}));
    EXPECT_TRUE(fn::staged_layers(0, 0).empty()); // no tp layers
}

// Graphs are built here but not computed, so the context needs no tensor data. Both caches hold 64
// positions, the number the limit checks below are written around; the batched one is made for 2
// sequences.
class FunAsrNanoBuilders : public ::testing::Test {
protected:
    void SetUp() override {
        model = load(file.path());
        ASSERT_TRUE(model);
        ggml_init_params params{64u << 20, nullptr, true};
        ctx = ggml_init(params);
        const fn::HParams & hp = inner(model).hparams;
        ASSERT_TRUE(murmex::causal_lm::kv_init(kv, inner(model).primary_backend, 64, hp.dec_n_kv_heads,
                                               hp.dec_head_dim, hp.dec_n_layers, GGML_TYPE_F32));
        ASSERT_TRUE(murmex::causal_lm::kv_init_batched(batch_kv, inner(model).primary_backend, 64,
                                                       hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, 2,
                                                       GGML_TYPE_F32));
    }
    // Runs before the members are destroyed, so the caches are released while the model's backend
    // still exists. It also runs after a failed SetUp, when `ctx` may still be null, which
    // ggml_free accepts.
    void TearDown() override {
        murmex::causal_lm::kv_free(kv);
        murmex::causal_lm::kv_free(batch_kv);
        ggml_free(ctx);
    }
    const fn::Weights & w() const { return inner(model).weights; }
    const fn::HParams & hp() const { return inner(model).hparams; }

    // Declared before `model` so that it is destroyed after it, and already in place when SetUp
    // asks for its path.
    ModelFile file{SmallModel{}};
    Model model;
    ggml_context * ctx = nullptr;
    murmex::causal_lm::KvCache kv;
    murmex::causal_lm::KvCache batch_kv;
};

TEST_F(FunAsrNanoBuilders, AudioGraphsBuildFromOneFrameAndRefuseNone) {
    const fn::EncoderGraph e = fn::build_encoder_graph(ctx, w(), hp(), 1);
    ASSERT_NE(e.graph, nullptr);
    // In ggml ne[0] is the width of a row and ne[1] the number of rows: here the small model's
    // encoder width and one row for the one frame.
    EXPECT_EQ(e.output->ne[0], 8);
    EXPECT_EQ(e.output->ne[1], 1);
    // n_blocks 2 and one tp layer: layer 0 of each stack and no mid or last stage.
    std::vector<std::string> stages;
    for (const auto & [t, stage] : e.stages) {
        stages.push_back(stage);
    }
    // The order is checked too, since the stages are listed in the order in which the signal
    // passes them.
    EXPECT_EQ(stages, (std::vector<std::string>{"encoder.embed.pos_added", "encoder.encoders0.0",
                                                "encoder.encoders.0", "encoder.after_norm",
                                                "encoder.tp_encoders.0", "encoder.tp_norm"}));
    const fn::AdaptorGraph a = fn::build_adaptor_graph(ctx, w(), hp(), 1);
    ASSERT_NE(a.graph, nullptr);
    EXPECT_EQ(a.output->ne[0], 16);
    LogCapture logs;
    // A refusal is a null graph plus a log line, not an abort, and encode_audio relies on that
    // when it turns it into a status.
    EXPECT_EQ(fn::build_encoder_graph(ctx, w(), hp(), 0).graph, nullptr);
    EXPECT_TRUE(logs.contains("funasr_nano encoder: invalid arg"));
    EXPECT_EQ(fn::build_adaptor_graph(nullptr, w(), hp(), 3).graph, nullptr);
    EXPECT_TRUE(logs.contains("funasr_nano adaptor: invalid arg (T_in=3)"));
}

TEST_F(FunAsrNanoBuilders, PrefillChecksItsLayoutAndTheCache) {
    LogCapture logs;
    // The four numbers are prompt, audio, prefix and suffix lengths. Here 4 + 3 + 2 = 9 does not
    // make 10, so the layout is refused before the cache size could matter.
    EXPECT_EQ(fn::build_prefill_graph(ctx, w(), hp(), kv, 10, 3, 4, 2, {}).graph, nullptr);
    EXPECT_TRUE(logs.contains("prefix_len(4) + T_audio(3) + suffix_len(2) != T_prompt(10)"));
    EXPECT_NE(fn::build_prefill_graph(ctx, w(), hp(), kv, 64, 3, 4, 57, {}).graph,
              nullptr); // the whole cache
    // The layout adds up, 4 + 3 + 58 = 65, so only the cache limit of 64 can refuse it. The call
    // before, with 4 + 3 + 57 = 64, shows that a completely filled cache is still accepted.
    EXPECT_EQ(fn::build_prefill_graph(ctx, w(), hp(), kv, 65, 3, 4, 58, {}).graph, nullptr);
    EXPECT_TRUE(logs.contains("T_prompt=65 exceeds kv_cache.n_ctx=64"));
    const fn::PrefillGraph text_only = fn::build_prefill_graph(ctx, w(), hp(), kv, 5, 0, 5, 0, {true, true});
    ASSERT_NE(text_only.graph, nullptr);
    // Without audio tokens there is no audio input tensor, so code that feeds the graph has to
    // test for null before writing to it.
    EXPECT_EQ(text_only.audio_in, nullptr);
    // One layer with last-row-only: the layer itself keeps one row.
    EXPECT_EQ(text_only.block0_out->ne[1], 1);
    // With the second flag off each of the 1 + 2 + 2 = 5 prompt rows stays in the layer's output,
    // against one row above.
    const fn::PrefillGraph all_rows = fn::build_prefill_graph(ctx, w(), hp(), kv, 5, 2, 1, 2, {true, false});
    ASSERT_NE(all_rows.graph, nullptr);
    EXPECT_EQ(all_rows.block0_out->ne[1], 5);
    EXPECT_EQ(all_rows.logits->ne[0], inner(model).hparams.vocab_size);
    // A default-constructed cache has no tensors. The layout passed with it is valid, so the
    // refusal must come from the cache check.
    murmex::causal_lm::KvCache empty;
    EXPECT_EQ(fn::build_prefill_graph(ctx, w(), hp(), empty, 5, 0, 5, 0, {}).graph, nullptr);
    EXPECT_TRUE(logs.contains("funasr_nano decoder: kv_cache not initialized"));
}

TEST_F(FunAsrNanoBuilders, StepAndBatchedGraphsCheckTheirWindow) {
    LogCapture logs;
    // A window equal to the cache size is the largest allowed; 65 exceeds it, and 0 is refused as
    // well because a step needs at least one position.
    EXPECT_NE(fn::build_step_graph(ctx, w(), hp(), kv, 64, true).graph, nullptr);
    EXPECT_EQ(fn::build_step_graph(ctx, w(), hp(), kv, 65, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("max_n_kv=65 exceeds kv_cache.n_ctx=64"));
    EXPECT_EQ(fn::build_step_graph(ctx, w(), hp(), kv, 0, true).graph, nullptr);
    EXPECT_NE(fn::build_prefill_graph_batched(ctx, w(), hp(), batch_kv, 20, 2, 2, true).graph, nullptr);
    // Differs from the accepted call above in the final flag alone: the batched prefill has no
    // variant for false.
    EXPECT_EQ(fn::build_prefill_graph_batched(ctx, w(), hp(), batch_kv, 20, 2, 2, false).graph, nullptr);
    // Asks for 3 sequences from a cache that was created for 2.
    EXPECT_EQ(fn::build_prefill_graph_batched(ctx, w(), hp(), batch_kv, 20, 2, 3, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("funasr_nano prefill(batched): invalid arg"));
    EXPECT_NE(fn::build_step_graph_batched(ctx, w(), hp(), batch_kv, 64, 2, true).graph, nullptr);
    // The batched step keeps the same limit of 64 positions per sequence, and the call after it
    // shows that it too insists on the final flag.
    EXPECT_EQ(fn::build_step_graph_batched(ctx, w(), hp(), batch_kv, 65, 2, true).graph, nullptr);
    EXPECT_EQ(fn::build_step_graph_batched(ctx, w(), hp(), batch_kv, 64, 2, false).graph, nullptr);
    EXPECT_TRUE(logs.contains("funasr_nano step(batched): invalid arg"));
}

} // namespace
} // namespace funasr_nano_test
