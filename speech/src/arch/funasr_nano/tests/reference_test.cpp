// The converted transformers model on the reference's own features: encoder and adaptor outputs, the
// prompt, the prefill and step logits and the first 32 greedy tokens; the filter bank against torchaudio's.

#include "support.h"

#include "arch/funasr_nano/audio_graphs.h"
#include "arch/funasr_nano/decoder.h"
#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run_common.h"
#include "core/threads.h"
#include "gguf_edit.h"
#include "temp_dir.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace funasr_nano_test {
namespace {

// Counts the token chosen by the prefill, so 31 single steps follow it.
constexpr int steps = 32;

// What one pass through the stages leaves behind, copied out of the session because the next input
// overwrites its buffers.
struct Outputs {
    std::vector<float> encoder;
    std::vector<float> adaptor;
    std::vector<int32_t> prompt;
    // Number of prompt tokens before the first audio placeholder.
    int32_t prefix = 0;
    std::vector<float> logits;
    std::vector<float> step_logits; // those that choose the ninth token
    std::vector<int32_t> tokens;
};

// The tensor decides how many bytes are copied. A longer vector is cut, which the adaptor output
// relies on, but a shorter one would be read past its end.
template <class T> void set(ggml_tensor * t, const std::vector<T> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// The run's stages driven one by one on given features, the decoder fed `n_audio` adaptor columns.
Outputs run_graphs(const Session & session, const Model & model, const std::vector<float> & features,
                   bool all_columns) {
    fn::FunAsrNanoSession & s = inner(session);
    const fn::FunAsrNanoModel & m = inner(model);
    const fn::HParams & hp = m.hparams;
    Outputs out;
    const auto frames = static_cast<int32_t>(features.size() / static_cast<size_t>(hp.enc_d_input));
    int64_t us = 0;
    // EXPECT is used throughout this function because GoogleTest's ASSERT macros return without a
    // value and do not compile in a function that returns one.
    EXPECT_EQ(fn::encode_audio(s, m, features, frames, out.adaptor, false, us), MURMEX_STATUS_OK);
    out.encoder = s.encoder_out;
    // The adaptor yields more columns than the low frame rate uses. Asking for all of them
    // switches that reduction off in the count, and the prompt then holds as many placeholders as
    // the count says.
    const int32_t n_audio = fn::audio_token_count(frames, !all_columns);
    EXPECT_EQ(
        fn::build_prompt_tokens(m.vocab, m.chat_ids, "", nullptr, false, n_audio, out.prompt, out.prefix),
        MURMEX_STATUS_OK);
    const auto n = static_cast<int32_t>(out.prompt.size());
    EXPECT_EQ(fn::reset_compute_ctx(s, 16), MURMEX_STATUS_OK);
    // The prompt is handed over in three lengths that must add up to n: the prefix, the audio
    // placeholders, and the rest after them.
    const fn::PrefillGraph pg =
        fn::build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, n, n_audio, out.prefix,
                                n - out.prefix - n_audio, {s.flash_decoder, true});
    EXPECT_NE(pg.graph, nullptr);
    // The scheduler must forget the previous graph before it places a new one. The inputs can be
    // filled only after the allocation, since until then their tensors have no memory.
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, pg.graph));
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    set(pg.input_ids, out.prompt);
    set(pg.audio_in, out.adaptor); // its first n_audio columns
    set(pg.positions, positions);
    set(pg.attn_mask, fn::causal_mask_f16(n));
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
    out.logits.resize(static_cast<size_t>(hp.vocab_size));
    // Copied out now, because the compute context that holds this graph's tensors is reset for the
    // step graph below.
    ggml_backend_tensor_get(pg.logits, out.logits.data(), 0, out.logits.size() * sizeof(float));
    // On equal logits the first maximum wins, so the lowest id is chosen.
    out.tokens.push_back(
        static_cast<int32_t>(std::max_element(out.logits.begin(), out.logits.end()) - out.logits.begin()));

    // A fixed width lets one graph serve all the steps. The last step opens n + 31 entries of the
    // mask, so the prompt may have at most 993 tokens; a longer one would write past the mask's
    // end.
    const int32_t window = 1024;
    EXPECT_EQ(fn::reset_compute_ctx(s, 8), MURMEX_STATUS_OK);
    const fn::StepGraph sg =
        fn::build_step_graph(s.compute_ctx, m.weights, hp, s.kv, window, s.flash_decoder);
    EXPECT_NE(sg.graph, nullptr);
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, sg.graph));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
    // The index is both the token's position and its row in the cache. The prefill filled rows 0
    // to n - 1, so the first token it chose goes to row n.
    for (int32_t i = n; static_cast<int>(out.tokens.size()) < steps; ++i) {
        // Opens the rows up to and including the current one. With n = 20 the first step opens 21
        // entries, and the others stay at minus infinity.
        std::fill_n(mask.begin(), i + 1, ggml_fp32_to_fp16(0.0f));
        const int32_t token = out.tokens.back();
        // The row index is written as 64 bits and the position as 32; each variable's width must
        // match its tensor, since the byte count is taken from the variable.
        const int64_t row = i;
        ggml_backend_tensor_set(sg.token_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(sg.position, &i, 0, sizeof i);
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
        set(sg.mask, mask);
        EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, sg.graph), GGML_STATUS_SUCCESS);
        int32_t next = 0;
        ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
        // Checked before the new token is appended: eight are already chosen, so these logits
        // belong to the ninth.
        if (out.tokens.size() == 8) {
            out.step_logits.resize(static_cast<size_t>(hp.vocab_size));
            ggml_backend_tensor_get(sg.logits, out.step_logits.data(), 0,
                                    out.step_logits.size() * sizeof(float));
        }
        out.tokens.push_back(next);
    }
    return out;
}

// One way through the decoder, given by the cache type and the attention variant, with the largest
// relative error allowed on it.
struct Road {
    const char * name;
    int kv_type;
    bool flash;
    double tolerance;
};

TEST(FunAsrNanoReference, GraphsFollowTheClassOnEveryInput) {
    ASSERT_TRUE(reference().ok());
    const Model model = load(golden("funasr_nano.gguf"));
    ASSERT_TRUE(model);
    const Road roads[] = {
        {"f32 cache, soft-max decoder", 1, false, 1e-4},
        {"f16 cache, flash decoder", 0, true, 5e-3}, // keys and values rounded to F16
    };
    for (const Road & road : roads) {
        SCOPED_TRACE(road.name);
        const Session session = open_session(model.get(), road.kv_type);
        ASSERT_TRUE(session);
        // Set directly on the session, so the road does not depend on what the environment chose
        // when it was opened.
        inner(session).flash_decoder = road.flash;
        // The four inputs share one session, so each writes over the cache rows of the one before.
        // Rows left from a longer input stay masked in the steps until they are rewritten.
        for (const char * name : {"speech", "speech_all", "t9", "t1"}) {
            SCOPED_TRACE(name);
            const std::string k = std::string(".") + name;
            // Only this input feeds the decoder every adaptor column; the others use the reduced
            // count.
            const Outputs o =
                run_graphs(session, model, reference().floats("features" + k), k == ".speech_all");
            EXPECT_LT(relative_error(o.encoder, reference().floats("encoder" + k)), road.tolerance);
            EXPECT_LT(relative_error(o.adaptor, reference().floats("adaptor" + k)), road.tolerance);
            EXPECT_EQ(o.prompt, reference().ints("prompt" + k));
            EXPECT_EQ(o.prefix, reference().i32("prefix" + k));
            EXPECT_LT(relative_error(o.logits, reference().floats("logits" + k)), road.tolerance);
            EXPECT_LT(relative_error(o.step_logits, reference().floats("step_logits" + k)), road.tolerance);
            // The ids must match exactly on both roads, even where the logits are allowed to
            // differ by the F16 rounding.
            EXPECT_EQ(o.tokens, reference().ints("tokens" + k));
        }
    }
}

// The product matrices in Q8_0 are kept repacked for the integer kernels and read only through products:
// encoder, adaptor and prefill logits stay within Q8_0's rounding of the transformers reference (the F32
// file lands within 1e-4; measured here 1.8e-2 for the encoder, 2.6e-2 for the adaptor and 5.2e-2 for the
// logits, with F16 keys and values; repacked and plain Q8_0 products agree to six digits, while a misread
// layout is O(1)).
TEST(FunAsrNanoReference, QuantisedMatricesStayCloseToTheReference) {
    ASSERT_TRUE(reference().ok());
    std::set<std::string> names;
    {
        // This model lives only in the inner block and is released before the quantised one is
        // loaded. The names are copied into strings, so they remain valid after it.
        const Model f32 = load(golden("funasr_nano.gguf"));
        ASSERT_TRUE(f32);
        for (const ggml_tensor * t : fn::product_weights(inner(f32).weights)) {
            names.insert(ggml_get_name(t));
        }
    }
    // Declared before the model, so the directory is removed only after the model loaded from it
    // is gone.
    const murmex_test::TempDir dir;
    ASSERT_TRUE(murmex_test::write_q8_0_copy(golden("funasr_nano.gguf"), dir.file("q8_0.gguf"), names));
    const Model model = load(dir.file("q8_0.gguf"));
    ASSERT_TRUE(model);
    const fn::Weights & w = inner(model).weights;
    // One matrix each from the encoder, the adaptor and the decoder stands for the rest.
    for (const ggml_tensor * t : {w.first.ff_w1, w.adaptor[0].q_w, w.dec_layers[0].q}) {
        SCOPED_TRACE(ggml_get_name(t));
        ASSERT_EQ(t->type, GGML_TYPE_Q8_0);
        // The repacked layout is expected only where the processor has these instructions;
        // elsewhere the type alone is checked.
        if (ggml_cpu_has_avx2() && ggml_cpu_has_f16c()) {
            EXPECT_STREQ(ggml_backend_buffer_name(t->buffer), "CPU_REPACK");
        }
    }
    const Session session = open_session(model.get());
    ASSERT_TRUE(session);
    const Outputs o = run_graphs(session, model, reference().floats("features.speech"), false);
    const double encoder_error = relative_error(o.encoder, reference().floats("encoder.speech"));
    const double adaptor_error = relative_error(o.adaptor, reference().floats("adaptor.speech"));
    const double logits_error = relative_error(o.logits, reference().floats("logits.speech"));
    // Recorded in the test report, so a slow drift shows even while the limits below still hold.
    RecordProperty("encoder_relative_error", std::to_string(encoder_error));
    RecordProperty("adaptor_relative_error", std::to_string(adaptor_error));
    RecordProperty("logits_relative_error", std::to_string(logits_error));
    // The limits lie about two to three times above the measured errors, which leaves room for
    // other processors but stays far below the error of a misread layout.
    EXPECT_LT(encoder_error, 5e-2);
    EXPECT_LT(adaptor_error, 5e-2);
    EXPECT_LT(logits_error, 1e-1);
}

TEST(FunAsrNanoReference, FilterBankFollowsTorchaudio) {
    ASSERT_TRUE(reference().ok());
    const Model model = load(golden("funasr_nano.gguf"));
    ASSERT_TRUE(model);
    std::vector<float> features;
    const int32_t frames = inner(model).frontend->compute(speech().data(), speech().size(), features);
    const std::vector<float> expected = reference().floats("features.speech");
    // The loop below indexes the computed features by the reference's length, so a differing frame
    // count has to end the test first.
    ASSERT_EQ(static_cast<size_t>(frames) * 56, expected.size());
    double worst = 0.0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // The largest single difference is kept, since an average would hide one wrong band.
        worst = std::max(worst, static_cast<double>(std::fabs(features[i] - expected[i])));
    }
    EXPECT_LT(worst, 2e-3); // log energies of order 10
}

} // namespace
} // namespace funasr_nano_test
