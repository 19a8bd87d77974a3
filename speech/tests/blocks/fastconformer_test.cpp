// The FastConformer block and encoder graph against an explicit PyTorch composition (tools/reference).

#include "../log_capture.h"
#include "blocks/conformer.h"
#include "blocks/fastconformer_encoder.h"
#include "blocks/graph_ops.h"
#include "fastconformer_weights.h"
#include "golden_file.h"

namespace blocks_test {
using murmex_test::LogCapture;
}
#include "support/seeded_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using namespace blocks_test;
namespace conformer = murmex::conformer;
namespace parakeet = murmex::parakeet;

// Added to an attention score, it makes the softmax weight zero. The masks below use it for hidden
// frames and 0 for visible ones.
constexpr float neg_inf = -std::numeric_limits<float>::infinity();

// One attention variant with the largest absolute difference from the reference that it may show.
// Block and encoder tests share the list, so a changed tolerance affects both.
struct FlashCase {
    const char * label;
    bool flash;
    int32_t kv_type;
    float tolerance;
};

// F32 keys and values keep every score in F32, flash or not, and so stay within float32 rounding of the
// reference; an F16 score mask alone is off by several times this.
const FlashCase flash_cases[] = {
    {"plain", false, conformer::flash_kv_f32, 2e-6f},
    {"flash_f32_kv", true, conformer::flash_kv_f32, 2e-6f},
    {"flash_f16_kv", true, conformer::flash_kv_f16, 5e-3f},
};

// Opens the reference file once for the suite and shares it between tests. The switches that tests
// set are environment variables of the whole process, so they are cleared after each test, even
// one that an assertion ended early.
class FastConformerGolden : public ::testing::Test {
protected:
    static void SetUpTestSuite() { golden = new GoldenFile("fastconformer.gguf"); }
    static void TearDownTestSuite() {
        delete golden;
        golden = nullptr;
    }
    // A fatal failure here keeps the test body from running, so the bodies use golden without
    // checking it again.
    void SetUp() override { ASSERT_TRUE(golden->ok()) << "golden file missing"; }
    void TearDown() override {
        unsetenv("MURMEX_NO_FLASH");
        unsetenv("MURMEX_CONV_NO_DIRECT_PW");
        unsetenv("MURMEX_CONV_NO_DIRECT_DW");
    }
    static GoldenFile * golden;
};

GoldenFile * FastConformerGolden::golden = nullptr;

// Runs one block alone and compares the result after each of its steps, so a mismatch points to
// the step where it first appears.
TEST_F(FastConformerGolden, OneBlockMatchesEveryStep) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    for (const FlashCase & fc : flash_cases) {
        SCOPED_TRACE(fc.label);
        CpuRunner run;
        const ggml_tensor * in = golden->tensor("layer.in");
        const int64_t t = in->ne[1];
        const int d = model.hp.d_model;
        ggml_tensor * x = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, d, t);
        // Attention of t frames over t frames has relative offsets from -(t - 1) to t - 1, which
        // makes 2t - 1 columns with offset zero at column t - 1. For 10 frames that is 19 columns
        // with the centre at 9.
        ggml_tensor * pos = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, d, 2 * t - 1);
        ggml_set_input(x);
        ggml_set_input(pos);
        conformer::BlockConfig cfg;
        cfg.d_model = d;
        cfg.n_heads = model.hp.n_heads;
        cfg.conv_kernel = model.hp.conv_kernel;
        cfg.flash = fc.flash ? 1 : 0;
        cfg.flash_kv_type = fc.kv_type;
        cfg.switches.direct_pw_conv = 1;
        cfg.switches.direct_dw_conv = 1;
        // Filled by the callback in the order in which the block reports its steps. The five
        // entries pair by position with the names further down, so both must follow any change in
        // the reported steps.
        struct Steps {
            ggml_tensor * t[5] = {};
            int n = 0;
        } steps;
        // The lambda captures nothing and reaches its state through the user pointer.
        auto naming = [](void * user, const char *, ggml_tensor * tensor, ggml_context *) {
            auto * s = static_cast<Steps *>(user);
            // Marking the tensor as an output keeps the allocator from reusing its memory for
            // later nodes, so it can still be read after the run.
            ggml_set_output(tensor);
            s->t[s->n++] = tensor;
        };
        ggml_tensor * out = conformer::block(run.ctx(), x, pos, model.weights.layers[0], cfg, naming, &steps);
        ASSERT_NE(out, nullptr);
        ggml_cgraph * gf = ggml_new_graph(run.ctx());
        ggml_build_forward_expand(gf, out);
        ASSERT_TRUE(run.allocate(gf));
        set_values(x, golden->values("layer.in"));
        set_values(pos, pos_table(d, 2 * t - 1, t - 1));
        ASSERT_TRUE(run.compute(gf));
        const char * names[] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
        // Checked before the comparison, since a missing step would pair the following tensors
        // with the wrong names.
        ASSERT_EQ(steps.n, 5);
        for (int i = 0; i < 5; ++i) {
            EXPECT_LT(max_abs_diff(get_values(steps.t[i]), golden->values(std::string("layer.") + names[i])),
                      fc.tolerance)
                << names[i];
        }
    }
}

// Streaming: the new frames attend over cached earlier frames (as attention inputs, or as projected keys and
// values) and must see what the full-sequence block sees; the cache slots receive the newest frames.
TEST_F(FastConformerGolden, StreamingCachesGiveTheFullSequenceAttention) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    const murmex::ConformerLayerWeights & w = model.weights.layers[0];
    const int d = model.hp.d_model;
    const std::vector<float> all = golden->values("layer.in");
    const int64_t t = static_cast<int64_t>(all.size()) / d;
    // The first six frames play the part of the past and the rest are the new input, so both parts
    // come from one reference sequence.
    const int64_t t_prev = 6;
    const int64_t t_new = t - t_prev;
    for (bool kv_cache : {false, true}) {
        SCOPED_TRACE(kv_cache ? "key/value cache" : "attention-input cache");
        CpuRunner run;
        ggml_context * ctx = run.ctx();
        ggml_tensor * x_all = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t);
        // The new frames are the queries and all t frames are the keys, so the table needs t_new +
        // t - 1 columns, with offset zero at column t - 1. With t = 16 that would be 10 + 16 - 1 =
        // 25 columns and centre 15.
        ggml_tensor * pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_new + t - 1);
        ggml_set_input(x_all);
        ggml_set_input(pos);
        ggml_tensor * x_prev = ggml_view_2d(ctx, x_all, d, t_prev, x_all->nb[1], 0);
        // Both parts are views into x_all, so filling that one input later supplies the earlier
        // and the new frames.
        ggml_tensor * x_new = ggml_view_2d(ctx, x_all, d, t_new, x_all->nb[1], t_prev * x_all->nb[1]);
        // Repeats what the block does ahead of its attention: the first feed-forward step and then
        // the attention layer norm. The cached frames must be in this state, not raw input.
        auto attn_input = [&](ggml_tensor * x) {
            ggml_tensor * x1 = conformer::feed_forward(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_linear1_w,
                                                       w.ff1_linear1_b, w.ff1_linear2_w, w.ff1_linear2_b);
            return murmex::graph::layer_norm(ctx, x1, w.attn_norm_w, w.attn_norm_b);
        };
        ggml_tensor * h_prev = attn_input(x_prev);
        // Computed over the full sequence to have something to compare the updated cache with.
        // Nothing in the block depends on it.
        ggml_tensor * h_all = attn_input(x_all);
        ggml_set_output(h_all);
        conformer::BlockConfig cfg;
        cfg.d_model = d;
        cfg.n_heads = model.hp.n_heads;
        cfg.conv_kernel = model.hp.conv_kernel;
        cfg.switches.direct_pw_conv = 1;
        cfg.switches.direct_dw_conv = 1;
        cfg.flash = 1; // rectangular attention takes the explicit path regardless
        // Collects the nodes that belong to the cache update and do not lead to the block's
        // output.
        cfg.side_graph = ggml_new_graph(ctx);
        cfg.attn_cache = h_prev;
        cfg.attn_cache_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_prev);
        // In this mode the earlier frames also arrive as projected keys and values, made with the
        // layer's own k and v weights so that they equal what the attention would compute from
        // h_prev.
        if (kv_cache) {
            cfg.k_cache = murmex::graph::linear(ctx, h_prev, w.k_w, w.k_b);
            cfg.v_cache = murmex::graph::linear(ctx, h_prev, w.v_w, w.v_b);
            cfg.k_cache_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_prev);
            cfg.v_cache_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_prev);
        }
        ggml_tensor * after_attn = nullptr;
        // Keeps just the tensor after attention, because this is the point where the cached run
        // has to equal the full-sequence reference.
        auto naming = [](void * user, const char * step, ggml_tensor * tensor, ggml_context *) {
            if (std::string(step) == "after_attn") {
                ggml_set_output(tensor);
                *static_cast<ggml_tensor **>(user) = tensor;
            }
        };
        ggml_tensor * out = conformer::block(ctx, x_new, pos, w, cfg, naming, &after_attn);
        ASSERT_NE(out, nullptr);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        // h_all is not an ancestor of out, so it has to be added explicitly or it would not be
        // computed.
        ggml_build_forward_expand(gf, h_all);
        // The side-graph nodes need the same treatment: without this loop the output cache read
        // below would hold no computed frames.
        for (int i = 0; i < ggml_graph_n_nodes(cfg.side_graph); ++i) {
            ggml_build_forward_expand(gf, ggml_graph_node(cfg.side_graph, i));
        }
        ASSERT_TRUE(run.allocate(gf));
        set_values(x_all, all);
        set_values(pos, pos_table(d, t_new + t - 1, t - 1));
        ASSERT_TRUE(run.compute(gf));
        const std::vector<float> ref = golden->values("layer.after_attn");
        // Drops the first t_prev * d values of the reference, because the cached run yields only
        // the new frames.
        const std::vector<float> ref_new(ref.begin() + t_prev * d, ref.end());
        EXPECT_LT(max_abs_diff(get_values(after_attn), ref_new), 5e-4f);
        if (!kv_cache) {
            // The attention-input cache now holds the newest t_prev frames of h.
            const std::vector<float> h = get_values(h_all);
            // The last six frames of the full sequence, which is what a cache of six slots must
            // hold once the new frames have passed.
            const std::vector<float> newest(h.end() - t_prev * d, h.end());
            EXPECT_LT(max_abs_diff(get_values(cfg.attn_cache_out), newest), 1e-6f);
        }
    }
}

// Fills the inputs of a built encoder graph the way the parakeet family does.
void fill_encoder_inputs(const parakeet::EncoderGraph & g, const parakeet::HParams & hp,
                         const std::vector<float> & mel) {
    set_values(g.mel_in, mel);
    const int d = hp.d_model;
    const int64_t cols = g.pos_emb_in->ne[1];
    const int left = hp.att_context_left;
    const int right = hp.att_context_right;
    // A chunk is the current frame plus its right context, and the left context counts in whole
    // chunks. With left 70 and right 13, c is 14, lc is 70 / 14 = 5, and the window w is 6 * 14 =
    // 84 frames.
    const int64_t c = right + 1;
    // An unlimited right context of -1 makes c zero, so the test on c avoids a division by zero.
    const int64_t lc = left >= 0 && c > 0 ? left / c : 0;
    const int64_t w = (lc + 1) * c;
    // z is the column of relative offset zero. For full attention it is the middle: 99 columns
    // give 49.
    int64_t z = (cols - 1) / 2;
    if (g.windowed) {
        // Here 14 queries look at 84 keys, giving 97 columns, and offset zero sits at 84 - 1 = 83.
        z = w - 1;
    } else if (g.chunk_mask_in == nullptr && left >= 0 && right >= 0) {
        // Limited attention without a mask has left + 1 + right columns, so the zero offset comes
        // after the left ones. Left 3 and right 1 give five columns and z = 3.
        z = left;
    }
    set_values(g.pos_emb_in, pos_table(d, cols, z));
    if (g.chunk_mask_in == nullptr) {
        return;
    }
    const ggml_tensor * m = g.chunk_mask_in;
    // The mask starts fully closed and the loops below open the visible pairs, so whatever they
    // skip stays hidden.
    std::vector<float> mask(static_cast<size_t>(ggml_nelements(m)), neg_inf);
    if (g.windowed) {
        const int64_t t = g.pre_encode_out->ne[1];
        for (int64_t n = 0; n < m->ne[3]; ++n) {
            for (int64_t i = 0; i < c; ++i) {
                for (int64_t j = 0; j < w; ++j) {
                    // Column j of chunk n is the frame j places after the start of its window, lc
                    // chunks earlier. With c = 14 and lc = 5, chunk 0 starts at frame -70, so its
                    // columns 0 to 69 stay closed and column 70 is frame 0.
                    const int64_t frame = n * c - lc * c + j;
                    // The upper bound closes the tail of the last chunk. For 1100 frames, 79
                    // chunks cover 1106 places, so the last 6 stay hidden.
                    if (frame >= 0 && frame < t) {
                        mask[static_cast<size_t>((n * c + i) * w + j)] = 0.0f;
                    }
                }
            }
        }
    } else {
        const int64_t t = m->ne[0];
        for (int64_t i = 0; i < t; ++i) {
            for (int64_t j = 0; j < t; ++j) {
                const int64_t ci = i / c;
                const int64_t cj = j / c;
                // A frame sees its whole own chunk, including later frames in it, and up to lc
                // chunks before. With c = 14 and lc = 5, frame 20 is in chunk 1 and sees frames 0
                // to 27.
                if (cj <= ci && cj >= ci - lc) {
                    mask[static_cast<size_t>(i * t + j)] = 0.0f;
                }
            }
        }
    }
    set_values(g.chunk_mask_in, mask);
}

// Works on a copy of hp and overrides only the fields that differ between the reference
// configurations. The keys are the configuration name plus a suffix, such as full.left.
parakeet::HParams config_params(const GoldenFile & golden, parakeet::HParams hp, const std::string & name) {
    hp.att_context_style = golden.i32(name + ".style");
    hp.att_context_left = golden.i32(name + ".left");
    hp.att_context_right = golden.i32(name + ".right");
    hp.conv_context_left = golden.i32(name + ".conv_left");
    hp.conv_context_right = golden.i32(name + ".conv_right");
    hp.conv_norm_type = golden.i32(name + ".conv_ln");
    hp.xscaling = golden.i32(name + ".xscaling") != 0;
    return hp;
}

// A configuration name, which is also the key prefix in the reference file, and whether the
// builder is expected to take the windowed path for it.
struct EncoderCase {
    const char * name;
    bool windowed;
};

// Runs the four attention layouts with each attention variant, from mel input to encoder output.
// The two loops build a new runner and graph each time, so no tensors carry over.
TEST_F(FastConformerGolden, EncoderPathsMatchTheExplicitReference) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    const EncoderCase cases[] = {{"full", false}, {"limited", false}, {"chunked", false}, {"windowed", true}};
    for (const EncoderCase & ec : cases) {
        for (const FlashCase & fc : flash_cases) {
            SCOPED_TRACE(std::string(ec.name) + " " + fc.label);
            // The builder has no argument for turning flash off, so the choice goes through the
            // environment and must be made before the graph is built.
            if (fc.flash) {
                unsetenv("MURMEX_NO_FLASH");
            } else {
                setenv("MURMEX_NO_FLASH", "1", 1);
            }
            const parakeet::HParams hp = config_params(*golden, model.hp, ec.name);
            // The weights must fit the style: the causal front produces a different number of
            // features per frame, and the builder refuses a mismatch with the output weight.
            const auto & weights = hp.att_context_style == 1 ? model.causal_weights : model.weights;
            const ggml_tensor * mel = golden->tensor(std::string(ec.name) + ".mel");
            CpuRunner run;
            parakeet::EncoderGraph g;
            parakeet::build_encoder_graph(g, run.ctx(), weights, hp, static_cast<int>(mel->ne[0]), fc.kv_type,
                                          "CPU", nullptr, 1, 0);
            ASSERT_NE(g.graph, nullptr);
            // Checks the path as well as the numbers, since a windowed case that fell back to the
            // full mask could still give matching output.
            EXPECT_EQ(g.windowed, ec.windowed ? 1 : 0);
            ASSERT_TRUE(run.allocate(g.graph));
            fill_encoder_inputs(g, hp, golden->values(std::string(ec.name) + ".mel"));
            ASSERT_TRUE(run.compute(g.graph));
            const std::vector<float> expected = golden->values(std::string(ec.name) + ".out");
            const float diff = max_abs_diff(get_values(g.output), expected);
            EXPECT_LT(diff, fc.tolerance);
            // Stores the measured difference in the test report, so the distance to the tolerance
            // can be followed without a failure.
            RecordProperty(std::string(ec.name) + "_" + fc.label, std::to_string(diff));
            // The test model has two blocks, so two outputs are kept and the last one has index 1.
            EXPECT_EQ(g.block_outputs.size(), 2u);
            EXPECT_EQ(g.block_last_index, 1);
        }
    }
}

// The im2col forms of the pointwise and depthwise convolutions give the same encoder.
TEST_F(FastConformerGolden, Im2colConvolutionsMatchTheReference) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    // Switches off both direct convolutions, and flash attention too, so that the convolution path
    // is what differs from the plain encoder run.
    setenv("MURMEX_CONV_NO_DIRECT_PW", "1", 1);
    setenv("MURMEX_CONV_NO_DIRECT_DW", "1", 1);
    setenv("MURMEX_NO_FLASH", "1", 1);
    for (const char * name : {"full", "chunked"}) {
        SCOPED_TRACE(name);
        const parakeet::HParams hp = config_params(*golden, model.hp, name);
        const conformer::SwitchBytes sw = parakeet::encoder_switch_bytes(hp, "CPU");
        // Confirms that the variables took effect. Otherwise the comparison below could pass on
        // the direct path without touching im2col.
        EXPECT_EQ(sw.direct_pw_conv, 0);
        EXPECT_EQ(sw.direct_dw_conv, 0);
        const ggml_tensor * mel = golden->tensor(std::string(name) + ".mel");
        CpuRunner run;
        parakeet::EncoderGraph g;
        parakeet::build_encoder_graph(g, run.ctx(),
                                      hp.att_context_style == 1 ? model.causal_weights : model.weights, hp,
                                      static_cast<int>(mel->ne[0]), 0, "CPU", nullptr, 1, 0);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(run.allocate(g.graph));
        fill_encoder_inputs(g, hp, golden->values(std::string(name) + ".mel"));
        ASSERT_TRUE(run.compute(g.graph));
        EXPECT_LT(max_abs_diff(get_values(g.output), golden->values(std::string(name) + ".out")), 5e-4f);
    }
    unsetenv("MURMEX_CONV_NO_DIRECT_PW");
    unsetenv("MURMEX_CONV_NO_DIRECT_DW");
}

// Checks how the parameters and the backend name turn into switches, with no graph involved. The
// depthwise choice for the front is separate from the one for the blocks, and the two differ on
// Metal.
TEST(FastConformerSwitches, MetalKeepsIm2colDepthwiseInTheFrontOnly) {
    parakeet::HParams hp;
    hp.att_context_style = parakeet::att_style_chunked_limited;
    hp.kestrel = true;
    const conformer::SwitchBytes metal = parakeet::encoder_switch_bytes(hp, "Metal");
    EXPECT_EQ(metal.direct_dw_pre_encode, 0);
    EXPECT_EQ(metal.direct_dw_conv, 1);
    EXPECT_EQ(metal.direct_conv0, 1);
    EXPECT_EQ(metal.causal, 1);
    EXPECT_EQ(metal.kestrel_s2, 1);
    // A null backend name is accepted and gives the defaults, with direct convolutions on and no
    // causal mode.
    const conformer::SwitchBytes none = parakeet::encoder_switch_bytes(parakeet::HParams{}, nullptr);
    EXPECT_EQ(none.direct_dw_pre_encode, 1);
    EXPECT_EQ(none.direct_pw_conv, 1);
    EXPECT_EQ(none.causal, 0);
    // Vulkan turns off the direct pointwise form. The name passed here carries a device number, so
    // the rule has to accept more than the bare word.
    EXPECT_EQ(parakeet::encoder_switch_bytes(hp, "Vulkan0").direct_pw_conv, 0);
}

// Runs the same input twice, with plain attention in slot 0 and flash in slot 1, and lets the
// builder choose the key and value type. F16 weights lose precision, hence tolerances far wider
// than in the F32 tests.
TEST_F(FastConformerGolden, FlashAndPlainAttentionAgreeWithF16Weights) {
    FastConformerModel model(*golden, GGML_TYPE_F16);
    std::vector<float> outputs[2];
    for (int flash = 0; flash < 2; ++flash) {
        if (flash) {
            unsetenv("MURMEX_NO_FLASH");
        } else {
            setenv("MURMEX_NO_FLASH", "1", 1);
        }
        const parakeet::HParams hp = config_params(*golden, model.hp, "full");
        const ggml_tensor * mel = golden->tensor("full.mel");
        CpuRunner run;
        parakeet::EncoderGraph g;
        parakeet::build_encoder_graph(g, run.ctx(), model.weights, hp, static_cast<int>(mel->ne[0]),
                                      conformer::flash_kv_auto, "CPU", nullptr, 1, 0);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(run.allocate(g.graph));
        fill_encoder_inputs(g, hp, golden->values("full.mel"));
        ASSERT_TRUE(run.compute(g.graph));
        outputs[flash] = get_values(g.output);
    }
    // The two runs share the same rounded weights, so they are held closer to each other than to
    // the F32 reference in the next check.
    EXPECT_LT(max_abs_diff(outputs[0], outputs[1]), 3e-2f);
    EXPECT_LT(max_abs_diff(outputs[0], golden->values("full.out")), 5e-2f);
}

// Graph geometry only: nothing is computed.
TEST_F(FastConformerGolden, GeometryOfPositionsAndChunkMasks) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    struct Case {
        int style, left, right, mel_frames;
        int64_t t_sub, pos_cols;
        bool windowed;
        int64_t mask_ne[4];
    };
    // 50 frames of full attention need 2 * 50 - 1 = 99 columns. With left 70 and right 13, 1100
    // frames take windows of 84 by 14 in 79 chunks, while 1000 frames keep a full square mask and
    // 1999 columns. Left 3 with right 1 needs 5 columns and no mask.
    const Case cases[] = {
        {0, -1, -1, 400, 50, 99, false, {0, 0, 0, 0}},
        {1, 70, 13, 8788, 1100, 97, true, {84, 14, 1, 79}},
        {1, 70, 13, 7986, 1000, 1999, false, {1000, 1000, 1, 1}},
        {0, 3, 1, 400, 50, 5, false, {0, 0, 0, 0}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.mel_frames);
        parakeet::HParams hp = model.hp;
        hp.att_context_style = c.style;
        hp.att_context_left = c.left;
        hp.att_context_right = c.right;
        CpuRunner run;
        parakeet::EncoderGraph g;
        parakeet::build_encoder_graph(g, run.ctx(), c.style == 1 ? model.causal_weights : model.weights, hp,
                                      c.mel_frames, 0, "CPU", nullptr, 1, 0);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.pre_encode_out->ne[1], c.t_sub);
        EXPECT_EQ(g.pos_emb_in->ne[1], c.pos_cols);
        EXPECT_EQ(g.windowed, c.windowed ? 1 : 0);
        // A zero first extent in the table means that no chunk mask may exist, as opposed to a
        // mask of size zero.
        if (c.mask_ne[0] == 0) {
            EXPECT_EQ(g.chunk_mask_in, nullptr);
        } else {
            ASSERT_NE(g.chunk_mask_in, nullptr);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(g.chunk_mask_in->ne[i], c.mask_ne[i]);
            }
        }
    }
}

// Lays out one row per utterance, one after the other. Lengths 3 and 2 over 4 frames with values 1
// and 0 give 1, 1, 1, 0, 1, 1, 0, 0.
std::vector<float> stage_mask(const std::vector<int64_t> & lengths, int64_t frames, float inside,
                              float outside) {
    std::vector<float> m;
    for (int64_t len : lengths) {
        for (int64_t t = 0; t < frames; ++t) {
            m.push_back(t < len ? inside : outside);
        }
    }
    return m;
}

// Two utterances of different lengths in one graph give each utterance's own result.
TEST_F(FastConformerGolden, PaddedBatchMatchesEachUtterance) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    // The variants cover both attention paths and both convolution forms, because padding has to
    // be masked in each of them.
    struct Variant {
        const char * label;
        bool flash;
        bool im2col;
    };
    for (const Variant & variant :
         {Variant{"plain", false, false}, Variant{"flash", true, false}, Variant{"im2col", false, true}}) {
        SCOPED_TRACE(variant.label);
        if (variant.flash) {
            unsetenv("MURMEX_NO_FLASH");
        } else {
            setenv("MURMEX_NO_FLASH", "1", 1);
        }
        if (variant.im2col) {
            setenv("MURMEX_CONV_NO_DIRECT_PW", "1", 1);
            setenv("MURMEX_CONV_NO_DIRECT_DW", "1", 1);
        }
        const parakeet::HParams hp = config_params(*golden, model.hp, "full");
        const ggml_tensor * full = golden->tensor("full.mel");
        const ggml_tensor * shrt = golden->tensor("short.mel");
        const int64_t t = full->ne[0];
        const int64_t mels = full->ne[1];
        // Time is the fastest dimension, then mel bands, then utterances. The values of the second
        // utterance therefore go after the complete first one.
        std::vector<float> mel = golden->values("full.mel");
        const std::vector<float> short_mel = golden->values("short.mel");
        for (int64_t f = 0; f < mels; ++f) {
            for (int64_t i = 0; i < t; ++i) {
                // The source index uses the short utterance's own row length, while the output row
                // is filled with zeros up to t. Using t for both would shift each band after the
                // first.
                mel.push_back(i < shrt->ne[0] ? short_mel[static_cast<size_t>(f * shrt->ne[0] + i)] : 0.0f);
            }
        }
        CpuRunner run;
        parakeet::EncoderGraph g;
        parakeet::build_encoder_graph(g, run.ctx(), model.weights, hp, static_cast<int>(t), 0, "CPU", nullptr,
                                      2, parakeet::encoder_options(true, 0, 0));
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(run.allocate(g.graph));
        set_values(g.mel_in, mel);
        // Starts as mel lengths and is reduced in place by the loop below, so afterwards it holds
        // encoder-frame lengths, which the padding masks and the final slice rely on.
        std::vector<int64_t> lengths{t, shrt->ne[0]};
        const conformer::PreEncodeMasks & pm = g.pre_encode_masks;
        for (ggml_tensor * m : {pm.valid_s1, pm.valid_s2, pm.valid_s3}) {
            ASSERT_NE(m, nullptr);
            for (int64_t & len : lengths) {
                // Each of the three stages halves the length and rounds up. 96 goes to 48, 24 and
                // 12, and an odd 95 also goes to 48 first.
                len = (len - 1) / 2 + 1;
            }
            set_values(m, stage_mask(lengths, m->ne[1], 1.0f, 0.0f));
        }
        const int64_t t_sub = g.pre_encode_out->ne[1];
        set_values(g.pos_emb_in, pos_table(hp.d_model, 2 * t_sub - 1, t_sub - 1));
        // The attention mask is added to scores, so valid frames take 0 and padding takes minus
        // infinity. The convolution mask on the next line uses 1 and 0 instead, and swapping the
        // two conventions would break both.
        set_values(g.attn_pad_mask_in, stage_mask(lengths, t_sub, 0.0f, neg_inf));
        set_values(g.conv_pad_mask_in, stage_mask(lengths, t_sub, 1.0f, 0.0f));
        ASSERT_TRUE(run.compute(g.graph));
        const std::vector<float> out = get_values(g.output);
        const size_t d = static_cast<size_t>(hp.d_model);
        const std::vector<float> first(out.begin(), out.begin() + static_cast<long>(d * t_sub));
        // The second utterance starts after t_sub frames, padding included, but only its valid
        // frames are compared, as the reference has no padded ones.
        const std::vector<float> second(out.begin() + static_cast<long>(d * t_sub),
                                        out.begin() + static_cast<long>(d * (t_sub + lengths[1])));
        EXPECT_LT(max_abs_diff(first, golden->values("full.out")), 1e-3f);
        EXPECT_LT(max_abs_diff(second, golden->values("short.out")), 1e-3f);
        // Cleared inside the loop, so a variant placed after im2col would start with direct
        // convolutions again.
        unsetenv("MURMEX_CONV_NO_DIRECT_PW");
        unsetenv("MURMEX_CONV_NO_DIRECT_DW");
    }
}

// Kestrel length masking asks for masks even for one utterance; with every frame inside they change nothing,
// and the pointwise convolutions of its front go through the F32 im2col product.
TEST_F(FastConformerGolden, KestrelMasksOfOneFullUtteranceChangeNothing) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    // Plain attention is chosen, so the masks and the changed front are compared with the
    // reference without flash in between.
    setenv("MURMEX_NO_FLASH", "1", 1);
    parakeet::HParams hp = config_params(*golden, model.hp, "full");
    // Set on the configuration after it was read, so the expected output is still that of the
    // ordinary full configuration.
    hp.kestrel = true;
    const ggml_tensor * mel = golden->tensor("full.mel");
    CpuRunner run;
    parakeet::EncoderGraph g;
    parakeet::build_encoder_graph(g, run.ctx(), model.weights, hp, static_cast<int>(mel->ne[0]), 0, "CPU",
                                  nullptr, 1, parakeet::encoder_options(true, 0, 0));
    ASSERT_NE(g.graph, nullptr);
    const conformer::PreEncodeMasks & pm = g.pre_encode_masks;
    ASSERT_NE(pm.extent_s2, nullptr);
    ASSERT_NE(pm.extent_s3, nullptr);
    EXPECT_STREQ(ggml_get_name(pm.extent_s3), "pre_encode.extent_mask.s3");
    ASSERT_TRUE(run.allocate(g.graph));
    // This helper sets the mel and position inputs but none of the padding or extent masks, which
    // is why they are filled one by one afterwards.
    fill_encoder_inputs(g, hp, golden->values("full.mel"));
    for (ggml_tensor * m :
         {pm.valid_s1, pm.valid_s2, pm.valid_s3, pm.extent_s2, pm.extent_s3, g.conv_pad_mask_in}) {
        // These masks take 1 for a frame that counts, so all ones leaves the signal as it is.
        set_values(m, std::vector<float>(static_cast<size_t>(ggml_nelements(m)), 1.0f));
    }
    // This one is added to the attention scores, so zeros are its neutral value. Ones would not
    // hide anything either, but the convention is the opposite of the masks above.
    set_values(g.attn_pad_mask_in,
               std::vector<float>(static_cast<size_t>(ggml_nelements(g.attn_pad_mask_in)), 0.0f));
    ASSERT_TRUE(run.compute(g.graph));
    EXPECT_LT(max_abs_diff(get_values(g.output), golden->values("full.out")), 5e-4f);
}

// Chunked-limited with right context uses the chunk mask only for buffered windows, and a window with fewer
// valid frames than the graph gets the convolution padding mask.
TEST_F(FastConformerGolden, BufferedWindowsTurnOnTheChunkAndPaddingMasks) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    parakeet::HParams hp = model.hp;
    hp.att_context_style = parakeet::att_style_chunked_limited_with_rc;
    hp.att_context_left = 2;
    hp.att_context_right = 1;
    // A case without a window passes a null pointer to the builder, so its valid count of 0 is not
    // used.
    struct Case {
        bool window;
        int32_t valid;
        bool chunk_mask;
        bool pad_mask;
    };
    for (const Case & c :
         {Case{false, 0, false, false}, Case{true, 12, true, false}, Case{true, 9, true, true}}) {
        CpuRunner run;
        parakeet::EncoderGraph g;
        // The 96 mel frames become 12 encoder frames. A valid count of 12 fills the window and
        // needs no padding mask, while 9 leaves three frames to hide.
        parakeet::BufferedWindow window{0, 96, c.valid};
        parakeet::build_encoder_graph(g, run.ctx(), model.weights, hp, 96, 0, "CPU",
                                      c.window ? &window : nullptr, 1, 0);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.chunk_mask_in != nullptr, c.chunk_mask);
        EXPECT_EQ(g.conv_pad_mask_in != nullptr, c.pad_mask);
        // With the chunk mask the attention covers all 12 frames and needs 2 * 12 - 1 = 23
        // columns. Without it, the limited form needs 2 + 1 + 1 = 4.
        EXPECT_EQ(g.pos_emb_in->ne[1], c.chunk_mask ? 23 : 4);
        if (c.pad_mask) {
            EXPECT_STREQ(ggml_get_name(g.conv_pad_mask_in), "conv.pad_mask.in");
        }
    }
}

TEST_F(FastConformerGolden, BatchGetsPaddingMasksAndNeverTheWindowedPath) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    parakeet::HParams hp = model.hp;
    hp.att_context_style = 1;
    hp.att_context_left = 2;
    hp.att_context_right = 1;
    CpuRunner run;
    parakeet::EncoderGraph g;
    // Asks for three utterances with masks on. Only the graph's shape is examined, so no input is
    // filled and nothing is run.
    parakeet::build_encoder_graph(g, run.ctx(), model.causal_weights, hp, 800, 0, "CPU", nullptr, 3,
                                  parakeet::encoder_options(true, 0, 0));
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.windowed, 0);
    ASSERT_NE(g.attn_pad_mask_in, nullptr);
    ASSERT_NE(g.conv_pad_mask_in, nullptr);
    // The batch mask has its own name, different from the conv.pad_mask.in of a buffered window,
    // so code that looks inputs up by name can tell them apart.
    EXPECT_STREQ(ggml_get_name(g.conv_pad_mask_in), "conv.pad_mask.batch.in");
    EXPECT_EQ(g.attn_pad_mask_in->ne[3], 3);
    EXPECT_NE(g.pre_encode_masks.valid_s1, nullptr);
    EXPECT_EQ(g.mel_in->ne[3], 3);
}

// Multi-speaker mode: kept frames are gathered, then the speaker and background kernels are added.
TEST_F(FastConformerGolden, FrameGatheringAndSpeakerInjection) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    parakeet::EncoderWeights weights = model.weights;
    // Without encoder layers the output is just the gathered frames plus the kernels, so it can be
    // worked out by hand from the front's output.
    weights.layers.clear();
    parakeet::HParams hp = model.hp;
    hp.has_speaker_kernels = true;
    const int d = hp.d_model;
    const int hidden = 8;
    // The last field is false, so this context owns the tensor data and the weights can be written
    // and read through their data pointers.
    ggml_init_params params{1 << 20, nullptr, false};
    ggml_context * data = ggml_init(params);
    // Builds a weight with fixed pseudo-random values. Different seeds keep the two kernels from
    // being equal, which would hide a mix-up between them.
    auto seeded = [&](int64_t ne0, int64_t ne1, uint64_t seed) {
        ggml_tensor * t = ggml_new_tensor_2d(data, GGML_TYPE_F32, ne0, ne1);
        const std::vector<float> v = test_support::seeded_values(static_cast<size_t>(ne0 * ne1), seed, 0.3f);
        std::copy(v.begin(), v.end(), static_cast<float *>(t->data));
        return t;
    };
    for (int k = 0; k < 2; ++k) {
        parakeet::SpeakerKernel sk;
        sk.background = k == 1;
        sk.w1 = seeded(d, hidden, 10 + k);
        sk.b1 = seeded(hidden, 1, 20 + k);
        sk.w2 = seeded(hidden, d, 30 + k);
        sk.b2 = seeded(d, 1, 40 + k);
        weights.speaker_kernels.push_back(sk);
    }
    // Shares its weights with the first kernel but belongs to layer 1. If it were applied here
    // too, its contribution would show in the output.
    parakeet::SpeakerKernel other_layer = weights.speaker_kernels[0];
    other_layer.layer = 1; // only layer-0 entries act here
    weights.speaker_kernels.push_back(other_layer);

    // Indices into the 12 encoder frames that 96 mel frames give. They include the first and the
    // last frame and leave gaps, so an ungathered or shifted sequence does not match.
    const std::vector<int32_t> keep{0, 2, 3, 7, 11};
    // Both masks have one entry per kept frame, not per original frame. Entry 3 belongs to frame 7
    // and turns on both kernels, while the others turn on one of the two.
    const std::vector<float> spk{1, 0, 1, 1, 0};
    const std::vector<float> bg{0, 1, 0, 1, 1};
    CpuRunner run;
    parakeet::EncoderGraph g;
    parakeet::build_encoder_graph(g, run.ctx(), weights, hp, 96, 0, "CPU", nullptr, 1,
                                  parakeet::encoder_options(false, 1, static_cast<uint32_t>(keep.size())));
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.keep_in, nullptr);
    ASSERT_NE(g.spk_mask_in, nullptr);
    ASSERT_NE(g.bg_mask_in, nullptr);
    // The expected values are built from the front's output, so its memory must not be reused
    // during the run.
    ggml_set_output(g.pre_encode_out);
    ASSERT_TRUE(run.allocate(g.graph));
    set_values(g.mel_in, golden->values("full.mel"));
    ggml_backend_tensor_set(g.keep_in, keep.data(), 0, keep.size() * sizeof(int32_t));
    set_values(g.spk_mask_in, spk);
    set_values(g.bg_mask_in, bg);
    ASSERT_TRUE(run.compute(g.graph));

    const std::vector<float> pre = get_values(g.pre_encode_out);
    // One kernel on one frame in plain loops. The first dimension of a weight is its input size
    // and varies fastest, hence w1[j * d + i] for input i of hidden unit j.
    auto mlp = [&](const parakeet::SpeakerKernel & k, const std::vector<float> & x) {
        const auto * w1 = static_cast<const float *>(k.w1->data);
        const auto * b1 = static_cast<const float *>(k.b1->data);
        const auto * w2 = static_cast<const float *>(k.w2->data);
        const auto * b2 = static_cast<const float *>(k.b2->data);
        std::vector<float> h(hidden), y(static_cast<size_t>(d));
        for (int j = 0; j < hidden; ++j) {
            float acc = b1[j];
            for (int i = 0; i < d; ++i) {
                acc += w1[j * d + i] * x[static_cast<size_t>(i)];
            }
            // The ReLU sits between the two layers. The second layer's output is left as it is and
            // may be negative.
            h[static_cast<size_t>(j)] = std::max(acc, 0.0f);
        }
        for (int i = 0; i < d; ++i) {
            float acc = b2[i];
            for (int j = 0; j < hidden; ++j) {
                acc += w2[i * hidden + j] * h[static_cast<size_t>(j)];
            }
            y[static_cast<size_t>(i)] = acc;
        }
        return y;
    };
    std::vector<float> expected;
    for (size_t k = 0; k < keep.size(); ++k) {
        // Gathering by hand: for k = 3 this copies the d values of original frame 7.
        std::vector<float> x(pre.begin() + keep[k] * d, pre.begin() + (keep[k] + 1) * d);
        std::vector<float> xs(x), xb(x);
        for (int i = 0; i < d; ++i) {
            xs[static_cast<size_t>(i)] *= spk[k];
        }
        // The speaker kernel adds first; the background kernel then sees the updated frame.
        const std::vector<float> ys = mlp(weights.speaker_kernels[0], xs);
        for (int i = 0; i < d; ++i) {
            x[static_cast<size_t>(i)] += ys[static_cast<size_t>(i)];
            xb[static_cast<size_t>(i)] = x[static_cast<size_t>(i)] * bg[k];
        }
        const std::vector<float> yb = mlp(weights.speaker_kernels[1], xb);
        for (int i = 0; i < d; ++i) {
            expected.push_back(x[static_cast<size_t>(i)] + yb[static_cast<size_t>(i)]);
        }
    }
    EXPECT_LT(max_abs_diff(get_values(g.output), expected), 1e-4f);
    // The weights are read by the graph and again by the hand calculation, so the context is freed
    // after both.
    ggml_free(data);
}

// Speaker-kernel injection, against a plain loop written from its definition: each layer-0 kernel adds
// ff(v) = W3·relu(W0·v + b0) + b3 to the running frames in turn. Without masks the speaker kernel takes
// the frames and the background kernel an all-zero input; with both masks each takes the running
// frames times its mask; with only the speaker mask the background kernel is left out.
TEST(SpeakerKernels, EachKernelAddsInTurnAsTheMasksSay) {
    // All three sizes are small but d and hidden differ, so a weight read with its dimensions
    // swapped gives wrong values.
    const int d = 4, hidden = 3, frames = 3;
    ggml_init_params params{1 << 16, nullptr, false};
    ggml_context * data = ggml_init(params);
    auto seeded = [&](int64_t ne0, int64_t ne1, uint64_t seed) {
        ggml_tensor * t = ggml_new_tensor_2d(data, GGML_TYPE_F32, ne0, ne1);
        const std::vector<float> v = test_support::seeded_values(static_cast<size_t>(ne0 * ne1), seed, 0.5f);
        std::copy(v.begin(), v.end(), static_cast<float *>(t->data));
        return t;
    };
    std::vector<parakeet::SpeakerKernel> kernels;
    for (int k = 0; k < 3; ++k) {
        parakeet::SpeakerKernel sk;
        sk.layer = k == 2 ? 1 : 0; // a kernel of another layer acts elsewhere, never here
        // Kernel 0 is the speaker kernel and kernel 1 the background kernel. The reference below
        // relies on this order and calls them by index.
        sk.background = k == 1;
        sk.w1 = seeded(d, hidden, 50 + k);
        sk.b1 = seeded(hidden, 1, 60 + k);
        sk.w2 = seeded(hidden, d, 70 + k);
        sk.b2 = seeded(d, 1, 80 + k);
        kernels.push_back(sk);
    }
    const std::vector<float> x0 = test_support::seeded_values(static_cast<size_t>(d * frames), 90, 1.0f);
    const std::vector<float> speaker{1, 0, 1};
    const std::vector<float> background{0, 1, 1};

    // ff of one kernel on one frame of d values.
    auto ff = [&](const parakeet::SpeakerKernel & k, const std::vector<float> & v) {
        const auto * w0 = static_cast<const float *>(k.w1->data);
        const auto * b0 = static_cast<const float *>(k.b1->data);
        const auto * w3 = static_cast<const float *>(k.w2->data);
        const auto * b3 = static_cast<const float *>(k.b2->data);
        std::vector<float> h(static_cast<size_t>(hidden)), y(static_cast<size_t>(d));
        for (int j = 0; j < hidden; ++j) {
            float acc = b0[j];
            for (int i = 0; i < d; ++i)
                acc += w0[j * d + i] * v[static_cast<size_t>(i)];
            h[static_cast<size_t>(j)] = std::max(acc, 0.0f);
        }
        for (int i = 0; i < d; ++i) {
            float acc = b3[i];
            for (int j = 0; j < hidden; ++j)
                acc += w3[i * hidden + j] * h[static_cast<size_t>(j)];
            y[static_cast<size_t>(i)] = acc;
        }
        return y;
    };
    // The four ways of calling the injection. In the disabled case both masks are left out and the
    // enable flag is off.
    enum class Masks { none, both, speaker_only, disabled };
    // Works frame by frame and carries the running value in x, so the background kernel sees what
    // the speaker kernel has added.
    auto reference = [&](Masks masks) {
        std::vector<float> out;
        for (int t = 0; t < frames; ++t) {
            std::vector<float> x(x0.begin() + t * d, x0.begin() + (t + 1) * d);
            // Kernels are present but switched off, so the frames must come back unchanged.
            if (masks == Masks::disabled) {
                out.insert(out.end(), x.begin(), x.end());
                continue;
            }
            // A masked copy feeds the kernel, while x keeps the full frame to which the result is
            // added. A mask of 0 therefore removes the kernel's input, not the frame, and the
            // kernel's bias terms still count.
            std::vector<float> in = x;
            if (masks != Masks::none)
                for (float & v : in)
                    v *= speaker[static_cast<size_t>(t)];
            const std::vector<float> ys = ff(kernels[0], in);
            for (int i = 0; i < d; ++i)
                x[static_cast<size_t>(i)] += ys[static_cast<size_t>(i)];
            if (masks != Masks::speaker_only) {
                // Without masks this stays zero, yet the kernel still adds the constant
                // W3·relu(b0) + b3. Skipping the call would not be the same.
                std::vector<float> bin(static_cast<size_t>(d), 0.0f);
                if (masks == Masks::both)
                    for (int i = 0; i < d; ++i)
                        bin[static_cast<size_t>(i)] =
                            x[static_cast<size_t>(i)] * background[static_cast<size_t>(t)];
                const std::vector<float> yb = ff(kernels[1], bin);
                for (int i = 0; i < d; ++i)
                    x[static_cast<size_t>(i)] += yb[static_cast<size_t>(i)];
            }
            out.insert(out.end(), x.begin(), x.end());
        }
        return out;
    };

    const std::pair<Masks, const char *> cases[] = {{Masks::none, "no masks"},
                                                    {Masks::both, "both masks"},
                                                    {Masks::speaker_only, "speaker mask only"},
                                                    {Masks::disabled, "disabled"}};
    for (const auto & [masks, name] : cases) {
        CpuRunner run;
        ggml_tensor * x = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, d, frames);
        ggml_set_input(x);
        ggml_tensor * spk = nullptr;
        ggml_tensor * bg = nullptr;
        if (masks == Masks::both || masks == Masks::speaker_only) {
            // One value per frame, with a first dimension of 1, so that it stretches over the d
            // features of that frame.
            spk = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, 1, frames);
            ggml_set_input(spk);
        }
        if (masks == Masks::both) {
            bg = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, 1, frames);
            ggml_set_input(bg);
        }
        // x is added to itself so that the function receives the result of a graph node instead of
        // an input tensor.
        ggml_tensor * y = parakeet::inject_speaker_kernels(run.ctx(), ggml_add(run.ctx(), x, x), kernels,
                                                           masks != Masks::disabled, spk, bg);
        ggml_set_output(y);
        ggml_cgraph * graph = ggml_new_graph(run.ctx());
        ggml_build_forward_expand(graph, y);
        ASSERT_TRUE(run.allocate(graph)) << name;
        std::vector<float> half(x0);
        for (float & v : half)
            v *= 0.5f; // the graph doubles its input first, so the injection gets a computed tensor
        set_values(x, half);
        if (spk != nullptr)
            set_values(spk, speaker);
        // A null mask was not created for this case, so there is no tensor to fill. The same
        // pointers were given to the injection, which tells the cases apart by them.
        if (bg != nullptr)
            set_values(bg, background);
        ASSERT_TRUE(run.compute(graph)) << name;
        EXPECT_LT(max_abs_diff(get_values(y), reference(masks)), 1e-5f) << name;
    }
    ggml_free(data);
}

// The prompt head mixes a one-hot prompt below the encoder output through a two-layer ReLU network.
TEST_F(FastConformerGolden, PromptHeadMixesTheOneHotPrompt) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    parakeet::EncoderWeights weights = model.weights;
    parakeet::HParams hp = config_params(*golden, model.hp, "full");
    hp.has_prompt_head = true;
    hp.num_prompts = 3;
    const int d = hp.d_model;
    // The first layer sees the encoder features followed by the one-hot prompt, so its input is
    // three values wider than a frame.
    const int in = d + hp.num_prompts;
    const int hidden = 8;
    ggml_init_params params{1 << 20, nullptr, false};
    ggml_context * data = ggml_init(params);
    auto seeded = [&](int64_t ne0, int64_t ne1, uint64_t seed) {
        ggml_tensor * t = ggml_new_tensor_2d(data, GGML_TYPE_F32, ne0, ne1);
        const std::vector<float> v = test_support::seeded_values(static_cast<size_t>(ne0 * ne1), seed, 0.3f);
        std::copy(v.begin(), v.end(), static_cast<float *>(t->data));
        return t;
    };
    weights.prompt_w1 = seeded(in, hidden, 1);
    weights.prompt_b1 = seeded(hidden, 1, 2);
    weights.prompt_w2 = seeded(hidden, d, 3);
    weights.prompt_b2 = seeded(d, 1, 4);
    CpuRunner run;
    parakeet::EncoderGraph g;
    parakeet::build_encoder_graph(g, run.ctx(), weights, hp, 96, 0, "CPU", nullptr, 1, 0);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.prompt_in, nullptr);
    // With the head on, the final output is the head's result, while encoder_out still gives the
    // frames before it.
    EXPECT_EQ(g.output, g.prompt_out);
    ASSERT_TRUE(run.allocate(g.graph));
    fill_encoder_inputs(g, hp, golden->values("full.mel"));
    const int64_t t = g.encoder_out->ne[1];
    std::vector<float> one_hot(static_cast<size_t>(hp.num_prompts * t), 0.0f);
    for (int64_t i = 0; i < t; ++i) {
        // Frame i gets prompt i % 3, so frames 0, 1, 2, 3 use prompts 0, 1, 2, 0. Changing it per
        // frame would reveal a prompt applied to the wrong frame.
        one_hot[static_cast<size_t>(i * hp.num_prompts + i % hp.num_prompts)] = 1.0f;
    }
    set_values(g.prompt_in, one_hot);
    ASSERT_TRUE(run.compute(g.graph));
    const std::vector<float> enc = get_values(g.encoder_out);
    // Adding the head must not disturb the encoder below it, so this part is still held to the
    // reference without a head.
    EXPECT_LT(max_abs_diff(enc, golden->values("full.out")), 5e-4f);
    const auto * w1 = static_cast<const float *>(weights.prompt_w1->data);
    const auto * b1 = static_cast<const float *>(weights.prompt_b1->data);
    const auto * w2 = static_cast<const float *>(weights.prompt_w2->data);
    const auto * b2 = static_cast<const float *>(weights.prompt_b2->data);
    std::vector<float> expected;
    for (int64_t f = 0; f < t; ++f) {
        std::vector<float> x(enc.begin() + f * d, enc.begin() + (f + 1) * d);
        // The order matters: the weights read the frame from inputs 0 to d - 1 and the prompt from
        // d onwards.
        x.insert(x.end(), one_hot.begin() + f * hp.num_prompts, one_hot.begin() + (f + 1) * hp.num_prompts);
        std::vector<float> h(hidden);
        for (int j = 0; j < hidden; ++j) {
            float acc = b1[j];
            for (int i = 0; i < in; ++i) {
                acc += w1[j * in + i] * x[static_cast<size_t>(i)];
            }
            h[static_cast<size_t>(j)] = std::max(acc, 0.0f);
        }
        for (int i = 0; i < d; ++i) {
            float acc = b2[i];
            for (int j = 0; j < hidden; ++j) {
                acc += w2[i * hidden + j] * h[static_cast<size_t>(j)];
            }
            expected.push_back(acc);
        }
    }
    EXPECT_LT(max_abs_diff(get_values(g.output), expected), 1e-4f);
    ggml_free(data);
}

// A refused build is recognised by a null graph together with a log message. Both are checked,
// because the message shows that the intended rule caused the refusal.
TEST_F(FastConformerGolden, BadArgumentsLeaveNoGraph) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    struct Case {
        int mels;
        int frames;
        const char * message;
    };
    // The first case has no frames at all. In the second, 84 mel bands leave a remainder of 4 when
    // divided by the subsampling factor of 8.
    const Case cases[] = {
        {8, 0, "parakeet encoder: invalid arg (ctx="},
        {84, 100, "parakeet encoder: n_mels=84 not divisible by subsampling_factor=8"},
    };
    for (const Case & c : cases) {
        // A new capture per case, so a message logged by the previous case cannot satisfy this
        // check.
        LogCapture logs;
        parakeet::HParams hp = model.hp;
        hp.num_mels = c.mels;
        CpuRunner run;
        parakeet::EncoderGraph g;
        parakeet::build_encoder_graph(g, run.ctx(), model.weights, hp, c.frames, 0, "CPU", nullptr, 1, 0);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(logs.contains(c.message)) << c.message;
    }
    // An output weight that expects more inputs than the front produces.
    LogCapture logs;
    CpuRunner run;
    parakeet::EncoderGraph g;
    // Causal weights are combined with parameters that are not causal. The front then yields 4
    // values per frame where the causal output weight takes 8.
    parakeet::build_encoder_graph(g, run.ctx(), model.causal_weights, model.hp, 96, 0, "CPU", nullptr, 1, 0);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(logs.contains("parakeet encoder: pre_encode_in mismatch: F'*C=4 but out_w expects 8"));
}

// Builds attention nodes without running them. The position table is first one column short, then
// correct, and then far too short for the rectangular form.
TEST_F(FastConformerGolden, WindowedGeometryFaultsAreReported) {
    FastConformerModel model(*golden, GGML_TYPE_F32);
    CpuRunner run;
    const int d = model.hp.d_model;
    ggml_tensor * x = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, d, 100);
    // With right 3 a chunk has 4 frames, and with left 8 the window has 8 + 4 = 12, so the table
    // needs 12 + 4 - 1 = 15 columns.
    ggml_tensor * pos = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, d, 14); // needs 15
    conformer::BlockConfig cfg;
    cfg.d_model = d;
    cfg.n_heads = model.hp.n_heads;
    cfg.att_context_left = 8;
    cfg.att_context_right = 3;
    cfg.chunk_mask_in_use = 1;
    cfg.windowed_chunks = 1;
    // Matches the geometry: windows of 12 keys, 4 queries per chunk, and 100 / 4 = 25 chunks. The
    // mask is right in both windowed calls, so the position table alone decides the outcome.
    cfg.chunk_mask = ggml_new_tensor_4d(run.ctx(), GGML_TYPE_F32, 12, 4, 1, 25);
    // The capture spans all three calls and is read once at the end, so both messages are searched
    // in the same text.
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        conformer::rel_pos_mhsa(run.ctx(), x, pos, model.weights.layers[0], cfg, nullptr, nullptr, nullptr),
        nullptr);
    pos = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, d, 15);
    EXPECT_NE(
        conformer::rel_pos_mhsa(run.ctx(), x, pos, model.weights.layers[0], cfg, nullptr, nullptr, nullptr),
        nullptr);
    // Rectangular attention needs T_q + T_kv - 1 columns.
    ggml_tensor * q = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, d, 4);
    // The windowed mode is turned off so that the call with 4 separate queries over 100 keys
    // reaches the rectangular length check, which asks for 4 + 100 - 1 = 103 columns.
    cfg.windowed_chunks = 0;
    EXPECT_EQ(conformer::rel_pos_mhsa(run.ctx(), x, pos, model.weights.layers[0], cfg, q, nullptr, nullptr),
              nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("conformer rel_pos_mhsa: invalid windowed chunk geometry (T=100 C=4 W=12 N=25 pos=14)\n"),
        std::string::npos);
    EXPECT_NE(err.find("conformer rel_pos_mhsa: rectangular pos_emb length 15 != T_q + T_kv - 1 = 103\n"),
              std::string::npos);
}

} // namespace
