// Graph builders: the relative-position table, the encoder's named outputs, the prefill splice forms and
// the builders' refusals.
#include "support.h"

#include "arch/canary_qwen/graphs.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace canary_qwen_test {
namespace {

// Checks the graph builders mostly by structure: which tensors exist, their shapes, and when a
// builder returns a null graph with a logged error. Only the relative-position table is checked by
// value. Each graph is built in a Context, an owner that frees its ggml context at scope end, and
// none is computed, so no scheduler is needed. The model weights and the KV cache come from a
// small generated file and must outlive the graphs that refer to them.
struct Context {
    // The shift turns MiB into bytes, 16 into 16777216. With no_alloc set, tensors get shapes but
    // no data.
    explicit Context(size_t mib = 16) : ctx(ggml_init({mib << 20, nullptr, true})) {}
    ~Context() { ggml_free(ctx); }
    ggml_context * ctx;
};

// Rows run from position T - 1 down to -(T - 1), with the sine in even columns and the cosine in
// odd ones.
TEST(CanaryQwenGraphs, RelativePositionTable) {
    std::vector<float> table, inv;
    cq::build_rel_pos_table(table, inv, 4, 1); // one frame: position 0 only
    EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
    cq::build_rel_pos_table(table, inv, 5, 2); // rows for +1, 0, -1; the odd last column stays 0
    ASSERT_EQ(table.size(), 15u);
    // Two frames of width 5 make 3 rows and 15 values. Index 2 is the second sine of row +1, with
    // frequency exp(-ln(10000) * 2 / 5), and index 10 opens the row for -1.
    EXPECT_FLOAT_EQ(table[0], std::sin(1.0f));
    EXPECT_FLOAT_EQ(table[1], std::cos(1.0f));
    EXPECT_FLOAT_EQ(table[2], std::sin(std::exp(-9.2103405f * 2 / 5)));
    EXPECT_EQ(table[4], 0.0f);
    EXPECT_FLOAT_EQ(table[10], std::sin(-1.0f));
    // Width 1 has no full sine and cosine pair, so all 2 * 3 - 1 = 5 rows stay 0.
    cq::build_rel_pos_table(table, inv, 1, 3);
    EXPECT_EQ(table, std::vector<float>(5, 0.0f));
}

// The middle block is blocks / 2 and the last blocks - 1, so 1, 2 and 3 blocks cover the cases
// where these fall together or apart.
TEST(CanaryQwenGraphs, EncoderNamesItsBlockOutputs) {
    for (const int blocks : {1, 2, 3}) {
        SmallModel s;
        s.enc_layers = blocks;
        const ModelFile file(s);
        const Model m = load(file.path());
        ASSERT_NE(m, nullptr);
        const Context c;
        const cq::CanaryQwenModel & cm = inner(m);
        const cq::EncoderGraph g = cq::build_encoder_graph(c.ctx, cm.tensors, cm.hparams, 8, 43, false, "CPU");
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.pos_emb_in->ne[1], 1); // eight mel frames are one encoder frame
        EXPECT_EQ(g.output->ne[0], 32);
        EXPECT_EQ(g.final_out->ne[0], 1);
        EXPECT_NE(ggml_graph_get_tensor(g.graph, "enc.block.0.out"), nullptr);
        EXPECT_EQ(ggml_graph_get_tensor(g.graph, "enc.block.1.out") != nullptr, blocks >= 2) << blocks;
        EXPECT_EQ(ggml_graph_get_tensor(g.graph, "enc.block.2.out") != nullptr, blocks >= 3) << blocks;
        if (blocks == 2) {
            EXPECT_EQ(g.block_mid_out, g.block_last_out); // block 1 is both
        }
    }
}

// A prefill builds only when prefix, audio and suffix add up to the prompt. 4 + 0 + 6, 0 + 4 + 6
// and 6 + 4 + 0 all make 10, while 3 + 4 + 4 makes 11 and is refused, as is an empty prompt.
TEST(CanaryQwenGraphs, PrefillSpliceFormsAndRefusals) {
    const ModelFile file(SmallModel{});
    const Model m = load(file.path());
    ASSERT_NE(m, nullptr);
    const Session s = open_session(m.get());
    const cq::CanaryQwenModel & cm = inner(m);
    const cq::KvCache & kv = inner(s).kv;
    struct Case {
        int32_t t_prompt, t_audio, prefix, suffix;
        bool builds;
    };
    for (const Case c : {Case{10, 0, 4, 6, true}, Case{10, 4, 0, 6, true}, Case{10, 4, 6, 0, true},
                         Case{10, 4, 3, 4, false}, Case{0, 0, 0, 0, false}}) {
        const Context ctx(32);
        murmex_test::LogCapture log;
        const cq::PrefillGraph g = cq::build_prefill_graph(ctx.ctx, cm.tensors, cm.hparams, kv, c.t_prompt,
                                                           c.t_audio, c.prefix, c.suffix, cq::prefill_flag_last_only);
        EXPECT_EQ(g.graph != nullptr, c.builds) << c.t_prompt << " " << c.t_audio << " " << c.prefix;
        if (g.graph != nullptr) {
            // Without audio there is no audio input to fill, so a caller must check it for null.
            // The injected sequence spans the whole prompt in every form.
            EXPECT_EQ(g.audio_in == nullptr, c.t_audio == 0);
            EXPECT_EQ(g.audio_injected->ne[1], c.t_prompt);
            EXPECT_EQ(g.logits->ne[0], small_vocab);
        }
    }
    {
        const Context ctx(32);
        murmex_test::LogCapture log;
        // 20 + 2000 + 29 is 2049, so the split is valid and the cache length alone causes the
        // refusal.
        const cq::PrefillGraph g = cq::build_prefill_graph(ctx.ctx, cm.tensors, cm.hparams, kv, 2049, 2000, 20, 29, 0);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "T_prompt=2049 exceeds kv_cache.n_ctx=2048"));
        const cq::StepGraph st = cq::build_step_graph(ctx.ctx, cm.tensors, cm.hparams, kv, 4096, true);
        EXPECT_EQ(st.graph, nullptr);
        EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "max_n_kv=4096 exceeds kv_cache.n_ctx=2048"));
    }
    cq::KvCache batched;
    ASSERT_TRUE(murmex::causal_lm::kv_init_batched(batched, cm.primary_backend, 64, 2, 8, 1, 2, GGML_TYPE_F32));
    // The batched builders take the flash road only: without it both return a null graph and log
    // an invalid argument, with the same sizes that build when it is on.
    for (const bool flash : {false, true}) {
        const Context ctx(32);
        murmex_test::LogCapture log;
        const cq::BatchedPrefillGraph p =
            cq::build_prefill_graph_batched(ctx.ctx, cm.tensors, cm.hparams, batched, 16, 4, 2, flash);
        const cq::BatchedStepGraph st = cq::build_step_graph_batched(ctx.ctx, cm.tensors, cm.hparams, batched, 64, 2, flash);
        EXPECT_EQ(p.graph != nullptr, flash);
        EXPECT_EQ(st.graph != nullptr, flash);
        EXPECT_EQ(log.contains(MURMEX_LOG_ERROR, "canary_qwen prefill(batched): invalid arg"), !flash);
        EXPECT_EQ(log.contains(MURMEX_LOG_ERROR, "canary_qwen step(batched): invalid arg"), !flash);
    }
    // This cache was set up by hand, outside a session, so the test has to release it.
    murmex::causal_lm::kv_free(batched);
}

} // namespace
} // namespace canary_qwen_test
