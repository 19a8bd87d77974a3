// The converted transformers model on the reference's own log-mel inputs: encoder outputs, last-position
// logits of the prompt, the first greedy tokens and their text, in F32 and with the F16 cache or flash.

#include "support.h"

#include "core/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qwen3_asr_test {
namespace {

// Each count picks the reference entries by suffix, 100 selecting "mel.100" and "tokens.100", so a
// new count needs matching entries in the golden file. Only 250 runs with the language hint.
constexpr int frame_counts[] = {100, 101, 1, 250};
// Tokens per input. The first comes from the prefill logits, so the step graph runs 15 times.
constexpr int steps = 16;

struct Outputs {
    std::vector<float> ln_post;
    std::vector<float> proj;
    std::vector<int32_t> prompt;
    std::vector<float> logits;
    std::vector<int32_t> tokens;
};

// Copies as many bytes as the tensor holds, so `v` needs the tensor's element type and at least
// its element count.
template <class T> void set(ggml_tensor * t, const std::vector<T> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// The vector gets one float per element while the read covers the tensor's bytes, so the tensor
// must be F32.
std::vector<float> get(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// The encoder, prompt, prefill and step graphs of a run, driven directly on a given mel matrix.
Outputs run_graphs(const Session & session, const Model & model, const std::vector<float> & mel, int frames,
                   bool hinted) {
    qa::QwenAsrSession & s = inner(session);
    const qa::QwenAsrModel & m = inner(model);
    const qa::QwenAsrHParams & hp = m.hparams;
    Outputs out;
    const qa::EncoderGeometry g = qa::encoder_geometry(frames, hp);
    // The three graphs are built in turn in this one compute context, reset before each, so
    // results are copied to host vectors before the next reset.
    EXPECT_EQ(qa::reset_compute_ctx(s, 16), MURMEX_STATUS_OK);
    const ggml_type mask_type = s.flash_encoder ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const qa::EncoderGraph eg = qa::build_encoder_graph(s.compute_ctx, m.weights, hp, g, mask_type);
    EXPECT_NE(eg.graph, nullptr);
    // This tensor is read beside the graph's final output. Marking it before allocation keeps
    // later nodes from reusing its memory, so it still holds its values after the compute.
    ggml_set_output(eg.ln_post_out);
    EXPECT_EQ(qa::ensure_scheduler(s, m, "test"), MURMEX_STATUS_OK);
    ggml_backend_sched_reset(s.sched);
    // Inputs get their memory here, so they can only be written after this call.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, eg.graph));
    std::vector<float> chunks(static_cast<size_t>(g.chunk_frames) * hp.num_mels * g.n_chunks);
    qa::pack_mel_chunks(mel.data(), hp.num_mels, frames, g, chunks.data());
    set(eg.mel_in, chunks);
    set(eg.pos_in, qa::sinusoid_table(hp.enc_d_model, g.per_chunk_tokens, 10000.0));
    const std::vector<float> mask_values = qa::encoder_mask(g, qa::attention_window_tokens(g, hp));
    if (mask_type == GGML_TYPE_F16) {
        // `set` copies raw bytes, so the mask values must become 16-bit floats before they go into
        // an F16 tensor.
        std::vector<ggml_fp16_t> half(mask_values.size());
        ggml_fp32_to_fp16_row(mask_values.data(), half.data(), static_cast<int64_t>(half.size()));
        set(eg.mask_in, half);
    } else {
        set(eg.mask_in, mask_values);
    }
    murmex::set_backend_threads(s.sched, 2);
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, eg.graph), GGML_STATUS_SUCCESS);
    out.ln_post = get(eg.ln_post_out);
    out.proj = get(eg.output);

    std::vector<int32_t> hint;
    if (hinted) {
        EXPECT_EQ(qa::language_hint_tokens(m.vocab, "en", hint), MURMEX_STATUS_OK);
    }
    std::vector<int64_t> placeholders;
    qa::build_prompt(hp, m.chat_ids, g.valid_tokens, {}, hinted ? &hint : nullptr, out.prompt, placeholders);
    const auto n = static_cast<int32_t>(out.prompt.size());
    // The audio placeholders are taken as one unbroken run starting at `p`. With 28 prompt tokens
    // and 13 audio ones from position 9, 28 - 9 - 13 = 6 tokens follow the audio.
    const auto p = static_cast<int32_t>(placeholders.front());
    EXPECT_EQ(qa::reset_compute_ctx(s, 16), MURMEX_STATUS_OK);
    // Prefill and step graphs are both given the session's cache `s.kv`, so this one must be
    // computed first for the steps to build on the prompt.
    const qa::PrefillGraph pg = qa::build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, n, g.valid_tokens,
                                                        p, n - p - g.valid_tokens, s.flash_decoder, true);
    EXPECT_NE(pg.graph, nullptr);
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, pg.graph));
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    set(pg.input_ids, out.prompt);
    set(pg.enc_out, out.proj);
    set(pg.positions, positions);
    set(pg.attn_mask, qa::causal_mask_f16(n));
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
    out.logits = get(pg.logits);
    // The first token is chosen on the host from the prefill logits; the later ones come from the
    // step graph's own argmax.
    out.tokens.push_back(
        static_cast<int32_t>(std::max_element(out.logits.begin(), out.logits.end()) - out.logits.begin()));

    // The last step uses row n + 14, so the prompt must stay below 1010 tokens to fit this window.
    const int32_t window = 1024;
    EXPECT_EQ(qa::reset_compute_ctx(s, 8), MURMEX_STATUS_OK);
    // Built and allocated once; the loop only rewrites its inputs and computes it again.
    const qa::StepGraph sg =
        qa::build_step_graph(s.compute_ctx, m.weights, hp, s.kv, window, s.flash_decoder);
    EXPECT_NE(sg.graph, nullptr);
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, sg.graph));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
    // `i` is both the position and the cache row of the token fed in. The prompt takes rows 0 to n
    // - 1, so with n = 28 the steps use rows 28 to 42 and yield tokens 2 to 16. An end token does
    // not stop the loop.
    for (int32_t i = n; static_cast<int>(out.tokens.size()) < steps; ++i) {
        // Opens the rows up to and including the current one. Those beyond stay at minus infinity,
        // so cells not yet written get no attention.
        for (int32_t j = 0; j <= i; ++j) {
            mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
        }
        const int32_t token = out.tokens.back();
        // The row goes in as 64 bits and the position as 32, hence a separate variable for the raw
        // copy.
        const int64_t row = i;
        ggml_backend_tensor_set(sg.token_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(sg.position, &i, 0, sizeof i);
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
        set(sg.mask, mask);
        EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, sg.graph), GGML_STATUS_SUCCESS);
        int32_t next = 0;
        ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
        out.tokens.push_back(next);
    }
    return out;
}

struct Road {
    const char * name;
    int kv_type;
    bool flash_encoder;
    bool flash_decoder;
    double tolerance;
};

TEST(Qwen3AsrReference, GraphsFollowTheClassOnEveryInput) {
    ASSERT_TRUE(reference().ok());
    const Model model = load(golden("qwen3_asr.gguf"));
    ASSERT_TRUE(model);
    const Road roads[] = {
        {"f32 cache, soft-max", 1, false, false, 1e-4},
        {"f32 cache, flash decoder", 1, false, true, 2e-3},
        {"f16 cache, flash everywhere", 0, true, true, 2e-3},
    };
    for (const Road & road : roads) {
        SCOPED_TRACE(road.name);
        const Session session = open_session(model.get(), road.kv_type);
        ASSERT_TRUE(session);
        // `run_graphs` reads both flags while building, so they must be set before the first input
        // runs.
        inner(session).flash_encoder = road.flash_encoder;
        inner(session).flash_decoder = road.flash_decoder;
        for (int frames : frame_counts) {
            SCOPED_TRACE(frames);
            const std::string k = std::string(".").append(std::to_string(frames));
            const Outputs o =
                run_graphs(session, model, reference().floats("mel" + k), frames, frames == 250);
            EXPECT_LT(relative_error(o.ln_post, reference().floats("ln_post" + k)), road.tolerance);
            EXPECT_LT(relative_error(o.proj, reference().floats("proj" + k)), road.tolerance);
            // Token ids are compared exactly; only the float outputs get the road's tolerance.
            EXPECT_EQ(o.prompt, reference().ints("prompt" + k));
            EXPECT_LT(relative_error(o.logits, reference().floats("logits" + k)), road.tolerance);
            EXPECT_EQ(o.tokens, reference().ints("tokens" + k));
            const qa::Transcript t =
                qa::extract_transcript(inner(model).vocab, o.tokens, inner(model).eos_id, frames == 250);
            // The reference shows bytes that form no UTF-8 character as U+FFFD; the shared tokenizer keeps
            // them, so only texts of whole characters are compared.
            const std::string text = reference().text("text" + k);
            if (text.find("\xEF\xBF\xBD") == std::string::npos) {
                EXPECT_EQ(t.raw, text);
            }
        }
    }
}

} // namespace
} // namespace qwen3_asr_test
