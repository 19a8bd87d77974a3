// The converted small model against transformers' Granite Speech classes on espeak-ng speech
// (granite_reference.gguf): features, encoder, projector, prompt ids, prefill and step logits, greedy
// tokens.

#include "arch/granite/encode.h"
#include "arch/granite/graphs.h"
#include "arch/granite/prompt.h"
#include "core/backend_teardown.h"
#include "scoped_env.h"
#include "support.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>

namespace granite_test {
namespace {

using murmex_test::ScopedEnv;

std::vector<float> features(const gr::GraniteModel & m) {
    std::vector<float> out;
    int t = 0;
    EXPECT_EQ(gr::stack_features(*m.frontend, speech().data(), static_cast<int>(speech().size()), 2, out, t),
              MURMEX_STATUS_OK);
    return out;
}

// The encoder output of the stacked features under the model's current hyper-parameters.
std::vector<float> encode(gr::GraniteSession & s, const gr::GraniteModel & m,
                          const std::vector<float> & feats) {
    const int t = static_cast<int>(feats.size() / static_cast<size_t>(m.hparams.encoder.input_dim));
    // A fresh scheduler: its allocator reuses the last plan for a graph of the same node count and sizes,
    // and the joined layers change the wiring, not the sizes.
    murmex::free_scheduler(s.sched, s.compute_ctx);
    if (gr::reset_compute_ctx(s, 32) != MURMEX_STATUS_OK || !gr::ensure_scheduler(s, m)) {
        return {};
    }
    const gr::EncoderGraph g = gr::build_encoder_graph(s.compute_ctx, m.tensors, m.hparams, t);
    if (g.graph == nullptr) {
        return {};
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return {};
    }
    gr::upload_encoder_inputs(g, m.hparams, feats);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return {};
    }
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    return out;
}

std::vector<float> row(const std::vector<float> & all, size_t index, size_t width) {
    if (all.size() < (index + 1) * width) {
        return {};
    }
    return {all.begin() + static_cast<ptrdiff_t>(index * width),
            all.begin() + static_cast<ptrdiff_t>((index + 1) * width)};
}

// Greedy tokens count up to the first step whose reference top two are closer than 1e-3.
size_t decided_steps() {
    const std::vector<float> margins = reference().floats("margins");
    size_t n = 0;
    while (n < margins.size() && margins[n] >= 1e-3f) {
        ++n;
    }
    return std::min(n, reference().ints("tokens").size());
}

struct Decoder {
    gr::GraniteSession & s;
    const gr::GraniteModel & m;
};

// Prefill logits of the reference prompt on the session's cache (audio from the last run).
std::vector<float> prefill_logits(Decoder d, bool flash) {
    const std::vector<int32_t> prefix = reference().ints("prefix");
    const std::vector<int32_t> suffix = reference().ints("suffix");
    std::vector<int32_t> ids = prefix;
    ids.insert(ids.end(), static_cast<size_t>(d.s.n_audio), 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    const int t = static_cast<int>(ids.size());
    if (gr::reset_compute_ctx(d.s, 64) != MURMEX_STATUS_OK || !gr::ensure_scheduler(d.s, d.m)) {
        return {};
    }
    const gr::PrefillGraph g =
        gr::build_prefill_graph(d.s.compute_ctx, d.m.tensors, d.m.hparams, d.s.single_cache, t, d.s.n_audio,
                                static_cast<int>(prefix.size()), static_cast<int>(suffix.size()), flash);
    if (g.graph == nullptr) {
        return {};
    }
    ggml_backend_sched_reset(d.s.sched);
    if (!ggml_backend_sched_alloc_graph(d.s.sched, g.graph)) {
        return {};
    }
    std::vector<int32_t> pos(static_cast<size_t>(t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * t, ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i < t; ++i) {
        pos[static_cast<size_t>(i)] = i;
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i) * t, i + 1, ggml_fp32_to_fp16(0.0f));
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_features, d.s.audio_features.data(), 0, ggml_nbytes(g.audio_features));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(d.s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return {};
    }
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// The step logits of `token` at position `p`, after a prefill of `p` positions on the same cache.
std::vector<float> step_logits(Decoder d, int32_t token, int32_t p, bool flash) {
    const int n_kv = d.s.single_cache.capacity;
    if (gr::reset_compute_ctx(d.s, 32) != MURMEX_STATUS_OK) {
        return {};
    }
    const gr::StepGraph g =
        gr::build_step_graph(d.s.compute_ctx, d.m.tensors, d.m.hparams, d.s.single_cache, n_kv, flash);
    if (g.graph == nullptr) {
        return {};
    }
    ggml_backend_sched_reset(d.s.sched);
    if (!ggml_backend_sched_alloc_graph(d.s.sched, g.graph)) {
        return {};
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(mask.begin(), p + 1, ggml_fp32_to_fp16(0.0f));
    const int64_t row64 = p;
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.position, &p, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, &row64, 0, sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(d.s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return {};
    }
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, out.data(), 0, out.size() * sizeof(float));
    return out;
}

TEST(GraniteReference, FeaturesEncoderAndProjectorFollowTheClasses) {
    ASSERT_TRUE(reference().ok());
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    gr::GraniteModel & m = inner(model);
    const Session session = open_session(model.get());
    gr::GraniteSession & s = inner(session);
    const std::vector<float> feats = features(m);
    EXPECT_LT(absolute_error(feats, reference().floats("features")), 1e-4);

    std::vector<float> audio;
    int32_t n_audio = 0;
    gr::EncodeTimes times;
    ASSERT_EQ(gr::encode_and_project(s, m, feats, static_cast<int32_t>(feats.size() / 32), audio, n_audio,
                                     times, "test"),
              MURMEX_STATUS_OK);
    EXPECT_EQ(n_audio * m.hparams.decoder.hidden_size,
              static_cast<int32_t>(reference().floats("proj_out").size()));
    EXPECT_LT(relative_error(audio, reference().floats("proj_out")), 1e-4);

    EXPECT_LT(relative_error(encode(s, m, feats), reference().floats("enc_out")), 1e-4);
    // The same weights as the base encoder (nothing joined on), and with the middle block joined on: the
    // reference captures that block after its in-place self-conditioning, so it is compared with the
    // capture cloned.
    const std::vector<int32_t> cat = m.hparams.encoder.cat_hidden_layers;
    m.hparams.encoder.cat_hidden_layers.clear();
    EXPECT_LT(relative_error(encode(s, m, feats), reference().floats("enc_out_nocat")), 1e-4);
    m.hparams.encoder.cat_hidden_layers = {2};
    EXPECT_LT(relative_error(encode(s, m, feats), reference().floats("enc_out_cat2")), 1e-4);
    m.hparams.encoder.cat_hidden_layers = cat;
}

// A file without its own filterbank gets HTK triangles, as torchaudio builds them for the feature extractor.
TEST(GraniteReference, FrontEndBuildsTheHtkFilterbank) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    EXPECT_LT(absolute_error(inner(model).frontend->filterbank, reference().floats("htk_filterbank")), 1e-5);
}

TEST(GraniteReference, PromptIdsMatchTheTokenizersLibrary) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    std::vector<int32_t> prefix;
    std::vector<int32_t> suffix;
    ASSERT_EQ(gr::build_task_prompt(inner(model), nullptr, 1000, prefix, suffix, nullptr), MURMEX_STATUS_OK);
    EXPECT_EQ(prefix, reference().ints("prefix"));
    EXPECT_EQ(suffix, reference().ints("suffix"));
}

// Teacher-forced on the run's cache: the prefill row and eight steps, with flash attention and without;
// the greedy tokens of the run are the reference's while its top two stay apart.
TEST(GraniteReference, PrefillStepsAndGreedyTokensFollowTheClass) {
    ASSERT_TRUE(reference().ok());
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    gr::GraniteModel & m = inner(model);
    const auto v = static_cast<size_t>(m.hparams.decoder.vocab_size);
    const std::vector<float> ref = reference().floats("logits");
    const std::vector<int32_t> tokens = reference().ints("tokens");
    for (const bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        const Session session = open_session(model.get());
        gr::GraniteSession & s = inner(session);
        s.flash_decoder = flash;
        const murmex_run_params p = run_params();
        const murmex_status status =
            murmex_run(session.get(), speech().data(), static_cast<int>(speech().size()), &p);
        EXPECT_TRUE(status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED) << status;
        const size_t decided = decided_steps();
        ASSERT_GE(decided, 8u);
        const std::string expected = m.vocab.decode(tokens.data(), static_cast<int32_t>(decided));
        EXPECT_EQ(std::string(murmex_raw_text(session.get())).substr(0, expected.size()), expected);

        const Decoder d{s, m};
        EXPECT_LT(relative_error(prefill_logits(d, flash), row(ref, 0, v)), 1e-4);
        const int32_t t =
            static_cast<int32_t>(reference().ints("prefix").size() + reference().ints("suffix").size()) +
            s.n_audio;
        for (size_t step = 0; step < 8; ++step) {
            SCOPED_TRACE(step);
            EXPECT_LT(relative_error(step_logits(d, tokens[step], t + static_cast<int32_t>(step), flash),
                                     row(ref, step + 1, v)),
                      1e-4);
        }
    }
}

// The head tied to the token embedding, on the same prompt.
TEST(GraniteReference, TiedHeadUsesTheTokenEmbedding) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    gr::GraniteModel & m = inner(model);
    const Session session = open_session(model.get());
    const murmex_run_params p = run_params();
    murmex_run(session.get(), speech().data(), static_cast<int>(speech().size()), &p);
    m.tensors.output = m.tensors.token_embd;
    EXPECT_LT(relative_error(prefill_logits({inner(session), m}, true), reference().floats("logits_tied")),
              1e-4);
}

} // namespace
} // namespace granite_test
