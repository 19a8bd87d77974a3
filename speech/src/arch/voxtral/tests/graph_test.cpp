// The graph builders: their refusals, the audio rows in place of the placeholders, the inputs a chunk
// has, and the names of the decoder blocks.

#include "log_capture.h"
#include "small_model.h"
#include "support.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>

namespace voxtral_test {
namespace {

using murmex_test::LogCapture;

// Calls the graph builders directly on a small generated model instead of going through a
// transcription run. SetUp leaves a loaded model, a session with its cache and a fresh compute
// context, in that order, since the session is opened on the model and the context belongs to the
// session. One test passes bad sizes and expects a null graph with a log message, one computes a
// prefill graph and reads the injected rows back, and one checks which input and output tensors a
// chunk graph exposes.
class VoxtralGraphs : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = temp_path("graphs");
        std::string why;
        ASSERT_TRUE(SmallModel{}.write(path, why)) << why;
        model_ = load(path);
        // Removed before the assertion below, so a failed load leaves no temporary file behind.
        std::remove(path.c_str());
        ASSERT_TRUE(model_);
        session_ = open_session(model_.get(), 1);
        ASSERT_TRUE(session_);
        ASSERT_TRUE(vx::reset_compute_context(s(), size_t{64} << 20));
    }
    const vx::VoxtralModel & m() const { return inner(model_); }
    vx::VoxtralSession & s() const { return inner(session_); }
    // Read from the session on each call, so a context replaced by reset_compute_context is picked
    // up without a stale pointer.
    ggml_context * ctx() const { return s().compute_ctx; }
    // Declared before session_, because members are destroyed in reverse order and the session has
    // to go before the model it was opened on.
    Model model_;
    Session session_;
};

TEST_F(VoxtralGraphs, BuildersRefuseBadGeometryWithoutAGraph) {
    const vx::HParams & hp = m().hparams;
    const vx::Weights & w = m().tensors;
    const vx::KvCache & kv = s().kv;
    // A default-constructed cache, which the prefill and step builders must report as not
    // initialized.
    const vx::KvCache none;
    struct Case {
        const char * message;
        std::function<bool()> builds;
    };
    // The arguments are chosen so that the named check is the one that fails. The 5005-token
    // prompt, for example, is 3 + 5000 + 2, so its segments add up and the refusal comes from the
    // 4096 cache positions.
    const Case cases[] = {
        {"voxtral encoder: invalid n_mel_frames=3001 (must be positive even)",
         [&] { return vx::build_encoder_graph(ctx(), w, hp, 3001, true).graph != nullptr; }},
        {"voxtral encoder: T_enc=1000 != max_source_positions=1500 (mel must be padded to 3000 frames)",
         [&] { return vx::build_encoder_graph(ctx(), w, hp, 2000, true).graph != nullptr; }},
        {"voxtral encoder(batched): invalid arg (n_mel_frames=3000, n_chunks=2, use_flash=0)",
         [&] { return vx::build_encoder_graph_batched(ctx(), w, hp, 3000, 2, false).graph != nullptr; }},
        {"voxtral decoder: invalid arg (T_prompt=0, T_enc=4)",
         [&] { return vx::build_prefill_graph(ctx(), w, hp, kv, 0, 4, 3, 2, 0).graph != nullptr; }},
        {"voxtral decoder: prefix(3)+T_enc(4)+suffix(2) != T_prompt(10)",
         [&] { return vx::build_prefill_graph(ctx(), w, hp, kv, 10, 4, 3, 2, 0).graph != nullptr; }},
        {"voxtral decoder: kv_cache not initialized",
         [&] { return vx::build_prefill_graph(ctx(), w, hp, none, 9, 4, 3, 2, 0).graph != nullptr; }},
        {"voxtral decoder: T_prompt=5005 exceeds kv_cache.n_ctx=4096",
         [&] { return vx::build_prefill_graph(ctx(), w, hp, kv, 5005, 5000, 3, 2, 0).graph != nullptr; }},
        {"voxtral decoder: invalid chunk (T_chunk=8 max_n_kv=4)",
         [&] {
             // The segments 0 + 8 + 0 match the chunk, but a window of 4 positions cannot hold 8
             // tokens.
             return vx::build_chunk_graph(ctx(), w, hp, kv, 8, 4, 0, 8, 0, true, false).graph != nullptr;
         }},
        {"voxtral decoder: chunk segments 1+2+3 != T_chunk(8)",
         [&] {
             // The window of 8 is wide enough here; the segments give 6 tokens where 8 were
             // announced.
             return vx::build_chunk_graph(ctx(), w, hp, kv, 8, 8, 1, 2, 3, true, false).graph != nullptr;
         }},
        {"voxtral decoder: max_n_kv=5000 exceeds kv_cache.n_ctx=4096",
         [&] {
             // Segments and window agree with the chunk, which leaves the cache size, 4096 against
             // 5000, as the reason.
             return vx::build_chunk_graph(ctx(), w, hp, kv, 8, 5000, 0, 8, 0, true, false).graph != nullptr;
         }},
        {"voxtral step: invalid arg (max_n_kv=0)",
         [&] { return vx::build_step_graph(ctx(), w, hp, kv, 0, true).graph != nullptr; }},
        {"voxtral step: kv_cache not initialized",
         [&] { return vx::build_step_graph(ctx(), w, hp, none, 16, true).graph != nullptr; }},
        {"voxtral step: max_n_kv=8192 exceeds kv_cache.n_ctx=4096",
         [&] { return vx::build_step_graph(ctx(), w, hp, kv, 8192, true).graph != nullptr; }},
        {"voxtral prefill(batched): invalid arg",
         [&] { return vx::build_prefill_graph_batched(ctx(), w, hp, kv, 16, 4, 1, false).graph != nullptr; }},
        {"voxtral step(batched): invalid arg",
         [&] { return vx::build_step_graph_batched(ctx(), w, hp, kv, 16, 1, false).graph != nullptr; }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.message);
        // A new capture for every case, so a message logged by an earlier one cannot satisfy the
        // check.
        LogCapture logs;
        EXPECT_FALSE(c.builds());
        EXPECT_TRUE(logs.contains(c.message));
    }
}

// Prefix 3, 375 audio rows and suffix 2: the injected prompt holds the audio rows exactly in 3 .. 377, and
// the two-block model names its last block once, as the middle one.
TEST_F(VoxtralGraphs, TheProjectedAudioReplacesThePlaceholderRows) {
    const vx::HParams & hp = m().hparams;
    vx::Prompt prompt;
    ASSERT_EQ(vx::build_transcription_prompt(m(), nullptr, 375, prompt), MURMEX_STATUS_OK);
    // The builder refuses sizes that do not add up, so 380 has to be 3 prefix ids + 375 audio rows
    // + 2 suffix ids.
    const vx::PrefillGraph g =
        vx::build_prefill_graph(ctx(), m().tensors, hp, s().kv, 380, 375, prompt.prefix, prompt.suffix, 0);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.block_mid, nullptr);
    EXPECT_STREQ(ggml_get_name(g.block_mid), "dec.block.1.out");
    EXPECT_EQ(g.block_last, nullptr);
    EXPECT_STREQ(ggml_get_name(g.block_first), "dec.block.0.out");
    ASSERT_EQ(g.audio_injected->ne[1], 380);
    ASSERT_EQ(vx::ensure_scheduler(s(), m(), "test"), MURMEX_STATUS_OK);
    // The scheduler must drop any earlier allocation before it takes a new graph, and the graph
    // must be allocated before the inputs are set, since they have no buffer to write to until
    // then.
    ggml_backend_sched_reset(s().sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s().sched, g.graph));
    // A fixed seed gives the same audio rows on every run, and random values make a shifted or
    // swapped row show up.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> audio(static_cast<size_t>(hp.hidden_size) * 375);
    for (float & x : audio) {
        x = value(rng);
    }
    std::vector<int32_t> positions(380);
    for (int i = 0; i < 380; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    std::vector<ggml_fp16_t> mask(380 * 380);
    ASSERT_TRUE(murmex::causal_lm::prefill_mask(mask.data(), 380, 380, 0));
    // The byte counts in these four calls come from the tensors, not the vectors, so every vector
    // must hold at least as much as its tensor.
    ggml_backend_tensor_set(g.input_ids, prompt.ids.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.enc_out, audio.data(), 0, ggml_nbytes(g.enc_out));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s().sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> injected(static_cast<size_t>(ggml_nelements(g.audio_injected)));
    ggml_backend_tensor_get(g.audio_injected, injected.data(), 0, ggml_nbytes(g.audio_injected));
    const size_t h = static_cast<size_t>(hp.hidden_size);
    // Row r starts at float r * h, so rows 3 to 377 lie between 3 * h and 378 * h. The comparison
    // is exact because the rows are meant to be copied, not computed.
    EXPECT_EQ(std::vector<float>(injected.begin() + 3 * static_cast<ptrdiff_t>(h),
                                 injected.begin() + 378 * static_cast<ptrdiff_t>(h)),
              audio);
    std::vector<float> embedding(h);
    // The table is read as rows of h four-byte floats, so the row of id 6, the prompt's last id,
    // starts at byte 6 * h * 4. This holds only while the embedding is stored as F32.
    ggml_backend_tensor_get(m().tensors.token_embd, embedding.data(),
                            static_cast<size_t>(prompt.ids[379]) * h * 4, h * 4);
    // The last suffix row must still be its plain token embedding, which shows that the injection
    // stops at the end of the audio.
    EXPECT_EQ(std::vector<float>(injected.end() - static_cast<ptrdiff_t>(h), injected.end()), embedding);
}

// The first graph is a middle chunk, 40 audio rows with 80 cache positions in view, and has
// neither token ids nor logits. The second is a closing chunk of 2 suffix ids that asks for logits
// through the last argument and has no audio input. Code that fills a chunk must therefore test
// these pointers before setting them.
TEST_F(VoxtralGraphs, AChunkHasOnlyTheInputsItsSegmentsNeed) {
    const vx::HParams & hp = m().hparams;
    const vx::ChunkGraph audio_only =
        vx::build_chunk_graph(ctx(), m().tensors, hp, s().kv, 40, 80, 0, 40, 0, true, false);
    ASSERT_NE(audio_only.graph, nullptr);
    EXPECT_EQ(audio_only.input_ids, nullptr);
    EXPECT_NE(audio_only.enc_out, nullptr);
    EXPECT_EQ(audio_only.logits, nullptr);
    const vx::ChunkGraph suffix_only =
        vx::build_chunk_graph(ctx(), m().tensors, hp, s().kv, 2, 105, 0, 0, 2, true, true);
    ASSERT_NE(suffix_only.graph, nullptr);
    EXPECT_NE(suffix_only.input_ids, nullptr);
    EXPECT_EQ(suffix_only.enc_out, nullptr);
    EXPECT_NE(suffix_only.logits, nullptr);
}

} // namespace
} // namespace voxtral_test
