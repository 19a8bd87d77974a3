// The encoder's length schedule and masks: which group every block runs on, the block pad masks, the
// frame masks of a padded batch, and the relative-position rows.

#include "fixture.h"

#include "log_capture.h"

#include <gtest/gtest.h>

namespace granite5_ctc_test {
namespace {

using murmex::granite5_ctc::EncoderGraph;

struct Built {
    explicit Built(const murmex::granite5_ctc::Granite5CtcModel & m, std::vector<int32_t> subsample,
                   int32_t t, std::vector<int32_t> counts = {}) {
        ggml_init_params params{16u << 20, nullptr, true};
        ctx = ggml_init(params);
        murmex::granite5_ctc::HParams hp = m.hparams;
        hp.subsample_layers = std::move(subsample);
        g = murmex::granite5_ctc::build_encoder_graph(ctx, m.weights, hp, t, counts);
    }
    ~Built() { ggml_free(ctx); }
    Built(const Built &) = delete;
    Built & operator=(const Built &) = delete;
    std::vector<int32_t> lengths() const {
        std::vector<int32_t> out;
        for (const int32_t group : g.block_group) {
            out.push_back(g.groups[static_cast<size_t>(group)].length);
        }
        return out;
    }
    ggml_context * ctx = nullptr;
    EncoderGraph g;
};

class Granite5CtcEncoder : public ::testing::Test {
protected:
    void SetUp() override {
        load(small_model_path(), m);
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    }
    Loaded m;
};

TEST_F(Granite5CtcEncoder, LengthSchedule) {
    struct Case {
        std::vector<int32_t> subsample;
        int32_t t;
        std::vector<int32_t> per_block;
        int32_t t_out;
    };
    const Case cases[] = {
        {{1}, 10, {10, 10, 5, 5}, 5},
        {{1}, 5, {5, 5, 2, 2}, 2}, // odd length at the subsampling block
        {{0, 2}, 9, {9, 4, 4, 2}, 2},
        {{}, 7, {7, 7, 7, 7}, 7},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.t);
        Built b(m.get(), c.subsample, c.t);
        ASSERT_NE(b.g.graph, nullptr);
        EXPECT_EQ(b.lengths(), c.per_block);
        EXPECT_EQ(b.g.t_out, c.t_out);
        EXPECT_EQ(b.g.logits->ne[1], c.t_out);
    }
}

TEST_F(Granite5CtcEncoder, OneFrameCollapsesAtASubsamplingBlock) {
    murmex_test::LogCapture log;
    Built b(m.get(), {1}, 1);
    EXPECT_EQ(b.g.graph, nullptr);
    EXPECT_TRUE(log.contains("audio too short"));
    EXPECT_TRUE(log.contains("subsampling block 1 (T_enc=1)"));
}

TEST_F(Granite5CtcEncoder, PaddedBatchCountsAndFrameMasks) {
    Built b(m.get(), {0}, 10, {10, 7});
    ASSERT_NE(b.g.graph, nullptr);
    ASSERT_EQ(b.g.groups.size(), 2u);
    EXPECT_EQ(b.g.groups[1].counts, (std::vector<int32_t>{5, 3}));
    EXPECT_EQ(b.g.out_counts, (std::vector<int32_t>{5, 3}));
    ASSERT_NE(b.g.groups[1].frame_mask, nullptr);
    const std::vector<float> mask = murmex::granite5_ctc::frame_valid_mask(5, b.g.groups[1].counts);
    EXPECT_EQ(mask, (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
    // Equal lengths need no frame masks.
    Built same(m.get(), {0}, 10, {10, 10});
    EXPECT_EQ(same.g.groups[0].frame_mask, nullptr);
}

TEST(Granite5CtcMasks, BlockPadMaskAndPositionRows) {
    // C = 4 over 10 frames: three blocks, the last one has two real keys.
    const std::vector<float> mask = murmex::granite5_ctc::block_pad_mask(4, 10, {});
    ASSERT_EQ(mask.size(), 3u * 16u);
    for (int block = 0; block < 3; ++block) {
        for (int row = 0; row < 4; ++row) {
            for (int col = 0; col < 4; ++col) {
                const bool masked = block == 2 && col >= 2;
                EXPECT_EQ(mask[static_cast<size_t>(block * 16 + row * 4 + col)], masked ? -1.0e30f : 0.0f);
            }
        }
    }
    // C = 4 over 5 frames for counts 5 and 3: utterance 1 keeps one key in its second block, utterance 2
    // three keys in its first and none in its second.
    const std::vector<float> batch = murmex::granite5_ctc::block_pad_mask(4, 5, {5, 3});
    ASSERT_EQ(batch.size(), 64u);
    EXPECT_EQ(batch[16 + 0], 0.0f);
    EXPECT_EQ(batch[16 + 1], -1.0e30f);
    EXPECT_EQ(batch[32 + 2], 0.0f);
    EXPECT_EQ(batch[32 + 3], -1.0e30f);
    EXPECT_EQ(batch[48 + 0], -1.0e30f);
    EXPECT_EQ(murmex::granite5_ctc::rel_pos_rows(3, 5), (std::vector<int32_t>{7, 6, 5, 4, 3}));
}

} // namespace
} // namespace granite5_ctc_test
