// The library against the reference composition (tools/reference/granite_speech_nar_reference.py):
// transformers' GraniteSpeechCTCEncoder with a BPE head, the projector in plain PyTorch, transformers'
// GraniteForCausalLM on an all-zero mask, host steps in numpy. Tensors within 1e-4 relative; hypothesis,
// slots and ids exact.

#include "nar_fixture.h"

#include "blocks/shaw_attention.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace granite_nar_test {
namespace {

namespace nar = murmex::granite_nar;

// Largest absolute difference over the largest absolute reference value, not a per-element ratio:
// being off by 0.5 where the reference is 0 counts as 0.05 if its peak is 10. A size mismatch or
// an empty reference gives INFINITY, which fails any `EXPECT_LT`.
float relative_error(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size() || b.empty()) {
        return INFINITY;
    }
    float worst = 0.0f;
    float scale = 0.0f;
    for (size_t i = 0; i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    // The floor keeps an all-zero reference from dividing by zero; any real difference then
    // becomes a huge error.
    return worst / std::max(scale, 1e-12f);
}

// Copies the elements as 32-bit floats, so the tensor must be F32 and its graph already computed.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// Call only after `CpuGraph::allocate`, since the tensor has no storage before that. The helper
// returns void because gtest's `ASSERT_EQ` requires it.
void set(ggml_tensor * t, const std::vector<float> & v) {
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), v.size());
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// One graph on its own CPU back end, for the stages the run does not hand out.
class CpuGraph {
public:
    CpuGraph() {
        // The last field is `no_alloc`: the 64 MiB hold tensor and graph descriptions only, and
        // the data gets its memory later from `alloc`. The order is therefore build, allocate,
        // write the inputs, compute, read.
        ggml_init_params params{64u << 20, nullptr, true};
        ctx = ggml_init(params);
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 1);
        alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    }
    ~CpuGraph() {
        // Released in reverse order of creation, the allocator's buffers before the back end they
        // came from.
        ggml_gallocr_free(alloc);
        ggml_backend_free(backend);
        ggml_free(ctx);
    }
    CpuGraph(const CpuGraph &) = delete;
    CpuGraph & operator=(const CpuGraph &) = delete;
    // A null graph counts as a failed allocation, so one `ASSERT_TRUE` covers a failed build too.
    bool allocate(ggml_cgraph * graph) { return graph != nullptr && ggml_gallocr_alloc_graph(alloc, graph); }
    bool compute(ggml_cgraph * graph) {
        return ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
    }
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_gallocr_t alloc = nullptr;
};

class GraniteNarReference : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in `SetUp` makes gtest skip the test body, so the tests can use `hp()`
        // and `ref` without checking again.
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
        ASSERT_TRUE(ref.ok());
        audio = ref.floats("audio");
    }
    const nar::HParams & hp() const { return m.get().hparams; }
    Loaded m{golden("small.gguf")};
    murmex_test::GgufData ref{golden("reference.gguf")};
    std::vector<float> audio;
};

TEST_F(GraniteNarReference, FeaturesEncoderAndHypothesis) {
    std::vector<float> features;
    int32_t t = 0;
    ASSERT_EQ(nar::compute_features(*m.get().frontend, audio.data(), static_cast<int>(audio.size()), 1,
                                    features, t),
              MURMEX_STATUS_OK);
    const std::vector<float> want = ref.floats("features");
    ASSERT_EQ(features.size(), want.size());
    // Features are held to an absolute 1e-4, unlike the later stages, which use the relative
    // error.
    float worst = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::fabs(features[i] - want[i]));
    }
    EXPECT_LT(worst, 1e-4f);

    CpuGraph cpu;
    const nar::EncoderGraph g = nar::build_encoder_graph(cpu.ctx, m.get().weights, hp(), t);
    ASSERT_TRUE(cpu.allocate(g.graph));
    set(g.mel_in, features);
    const std::vector<int32_t> rows =
        murmex::granite_conformer::distance_rows(hp().context_size, hp().max_pos_emb);
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    // The tensor covers more than the last block. Everything before it stays zero, and the mask
    // built from `last_valid` is copied into the tail, which is why the copy starts at `end() -
    // last.size()`.
    std::vector<float> masks(static_cast<size_t>(ggml_nelements(g.last_block_mask)), 0.0f);
    const std::vector<float> last = nar::last_block_mask(hp().context_size, g.last_valid);
    std::copy(last.begin(), last.end(), masks.end() - static_cast<std::ptrdiff_t>(last.size()));
    set(g.last_block_mask, masks);
    // The padding input exists only for some frame counts. When it does, its zeros must be written
    // like any other input, because allocation does not promise cleared memory.
    if (g.zero_pad != nullptr) {
        set(g.zero_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f));
    }
    ASSERT_TRUE(cpu.compute(g.graph));
    // The names double as keys of the reference file, so each tensor is compared with the entry of
    // the same name.
    for (const auto & [name, tensor] :
         {std::pair{"enc.cat_out", g.cat_out}, std::pair{"enc.ctc_logits", g.ctc_logits},
          std::pair{"enc.ctc_bpe_logits", g.bpe_logits}, std::pair{"enc.mid_blank_probs", g.blank_probs}}) {
        SCOPED_TRACE(name);
        ASSERT_NE(tensor, nullptr);
        EXPECT_LT(relative_error(read(tensor), ref.floats(name)), 1e-4f);
    }
    std::vector<float> importance = read(g.blank_probs);
    for (float & v : importance) {
        // Importance is the probability that a frame is not blank: a blank probability of 0.9
        // leaves a weight of 0.1 in the pooling.
        v = 1.0f - v;
    }
    std::vector<int32_t> hypothesis;
    const std::vector<float> bpe = read(g.bpe_logits);
    nar::bpe_ctc_hypothesis(importance, bpe.data(), hp().bpe_vocab, t, hp().bpe_pool_window,
                            hp().bpe_blank_id, hypothesis);
    EXPECT_EQ(hypothesis, ref.ints("hypothesis"));
    // The slots are built from the hypothesis computed here, not from the stored one, so the steps
    // are checked as a chain.
    EXPECT_EQ(nar::build_text_slots(hypothesis, hp().eos_id), ref.ints("slots"));
}

TEST_F(GraniteNarReference, ProjectorWindowsAtForty) {
    // 40 frames in windows of 15: three windows, five padded frames, nine tokens.
    CpuGraph cpu;
    const nar::ProjectorGraph g = nar::build_projector_graph(cpu.ctx, m.get().weights, hp(), 40);
    ASSERT_TRUE(cpu.allocate(g.graph));
    // 40 / 15 rounds up to 3 windows, 3 x 15 - 40 = 5 frames are padding, and 3 windows of 15 / 5
    // = 3 queries make 9 tokens.
    EXPECT_EQ(g.windows, 3);
    EXPECT_EQ(g.pad, 5);
    EXPECT_EQ(g.tokens, 9);
    set(g.enc_in, ref.floats("proj.in.40"));
    set(g.pad_zero, std::vector<float>(static_cast<size_t>(ggml_nelements(g.pad_zero)), 0.0f));
    ASSERT_TRUE(cpu.compute(g.graph));
    EXPECT_LT(relative_error(read(g.out), ref.floats("proj.out.40")), 1e-4f);
}

TEST_F(GraniteNarReference, OnePassDecoder) {
    const int32_t n_audio = ref.i32("n_audio");
    const std::vector<int32_t> slots = ref.ints("slots");
    std::vector<float> audio_in = ref.floats("proj.out");
    // The stored projector output may hold more rows than are used; only the first `n_audio` go to
    // the decoder.
    audio_in.resize(static_cast<size_t>(n_audio) * static_cast<size_t>(hp().llm_dim));
    for (float & v : audio_in) {
        // Granite multiplies its input embeddings by this factor. Dividing first cancels that for
        // the audio rows, which the projector already delivers at their final scale.
        v /= hp().embedding_multiplier;
    }
    CpuGraph cpu;
    const nar::DecoderGraph g =
        nar::build_decoder_graph(cpu.ctx, m.get().weights, hp(), n_audio, static_cast<int32_t>(slots.size()));
    ASSERT_TRUE(cpu.allocate(g.graph));
    set(g.audio_in, audio_in);
    ggml_backend_tensor_set(g.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
    std::vector<int32_t> positions(static_cast<size_t>(g.n_audio + g.n_text));
    // Audio and text share one position sequence: with 6 audio tokens and 19 slots, audio takes 0
    // to 5 and text 6 to 24.
    std::iota(positions.begin(), positions.end(), 0);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ASSERT_TRUE(cpu.compute(g.graph));
    const std::vector<float> logits = read(g.logits);
    EXPECT_LT(relative_error(logits, ref.floats("dec.text_logits")), 1e-4f);
    std::vector<int32_t> ids;
    // The logits cover the text slots only, so `n_text` is the row count and no audio rows have to
    // be skipped.
    nar::collapse_output(logits.data(), hp().vocab_size, g.n_text, hp().eos_id, ids);
    EXPECT_EQ(ids, ref.ints("ids"));
}

TEST_F(GraniteNarReference, WholeRun) {
    Session s(m.model, 1);
    murmex_run_params params;
    murmex_run_params_init(&params);
    ASSERT_EQ(nar::run(s.session, audio.data(), static_cast<int>(audio.size()), params), MURMEX_STATUS_OK);
    const std::vector<int32_t> ids = ref.ints("ids");
    // The expected text is decoded from the reference ids with the model's own vocabulary, so this
    // checks the ids and not the decoding itself.
    EXPECT_EQ(s.session->text, m.get().vocab.decode(ids.data(), static_cast<int32_t>(ids.size())));
    ASSERT_EQ(s.session->segments.size(), 1u);
    // The segment ends with the audio. At 20 ms per encoder frame, 600 ms are 30 frames, or two
    // windows of 3 tokens, which matches the 6 audio tokens.
    EXPECT_EQ(s.session->segments[0].t1_ms, 600);
    EXPECT_EQ(s.get().audio_tokens, ref.i32("n_audio"));
    std::vector<float> audio_embeds = s.get().audio_embeds;
    for (float & v : audio_embeds) {
        // The session keeps the embeddings already divided for the decoder, so the factor is put
        // back before comparing with the projector output.
        v *= hp().embedding_multiplier;
    }
    std::vector<float> want = ref.floats("proj.out");
    // Cuts the reference to the rows the session kept. An empty `audio_embeds` still fails,
    // because `relative_error` returns INFINITY for it.
    want.resize(audio_embeds.size());
    EXPECT_LT(relative_error(audio_embeds, want), 1e-4f);
}

} // namespace
} // namespace granite_nar_test
