// Against the composition of ParakeetEncoder, the projection and Qwen3ForCausalLM (tools/reference), fed
// our features: the prompt affixes, the projected encoder output, the prefill and first steps' logits and
// the greedy tokens, on the F32 and the BF16 file, on the exact and the flash / F16-cache roads.
#include "support.h"

#include "arch/canary_qwen/graphs.h"
#include "core/threads.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace canary_qwen_test {
namespace {

// Runs the model on real speech and compares each stage with golden values from a reference
// composition. trace drives the stages by hand and collects features, projected rows, prompt, log
// probabilities and greedy tokens in a Trace; the parameterised test checks them in that order, so
// the first mismatch points to the stage at fault. Stages share the session's context, scheduler
// and KV cache and cannot be reordered. How many steps are compared depends on the reference's own
// margins, and the tolerance on the road taken. The remaining tests check the prompt affixes and
// the text of a full run.
struct Trace {
    std::vector<float> mel;  // [frames, 128] in ggml order
    std::vector<float> proj; // [T, 64]
    std::vector<int32_t> prompt;
    std::vector<std::vector<float>> log_probs; // prefill, then one per step
    std::vector<int32_t> tokens;
};

// Subtracting the largest value first keeps exp from overflowing and makes the sum at least 1. Two
// equal logits give -0.693 each. A constant added to all logits cancels out, so just differences
// that matter to the probabilities are compared.
std::vector<float> log_softmax(const std::vector<float> & x) {
    double top = -INFINITY;
    for (float v : x) {
        top = std::max(top, static_cast<double>(v));
    }
    double sum = 0.0;
    for (float v : x) {
        sum += std::exp(v - top);
    }
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        out[i] = static_cast<float>(x[i] - top - std::log(sum));
    }
    return out;
}

// Of equal values the first wins, so a tie goes to the lowest token id.
int32_t argmax(const std::vector<float> & x) {
    return static_cast<int32_t>(std::max_element(x.begin(), x.end()) - x.begin());
}

// The run's stages driven one by one, greedy over `steps` tokens, every step's logits kept.
Trace trace(const Model & model, const Session & session, int steps) {
    const cq::CanaryQwenModel & m = inner(model);
    cq::CanaryQwenSession & s = inner(session);
    const cq::HParams & hp = m.hparams;
    Trace t;
    int32_t mels = 0;
    int32_t frames = 0;
    EXPECT_EQ(m.frontend->compute(speech().data(), speech().size(), t.mel, &mels, &frames, 1, 0), MURMEX_STATUS_OK);
    int32_t t_audio = 0;
    int64_t us = 0;
    // This call also creates the session's scheduler, which the stages below use without creating
    // it.
    EXPECT_EQ(cq::encode_features(s, m, t.mel, frames, t.proj, t_audio, us, true), MURMEX_STATUS_OK);
    t.prompt = cq::build_prompt(m, t_audio);
    const auto n = static_cast<int32_t>(t.prompt.size());
    // Zeroes the cache so that nothing from an earlier run of the session remains in it.
    ggml_backend_buffer_clear(s.kv.buffer, 0);

    // Frees the encoder's graph, which is fine here because its output has already been copied
    // into t.proj.
    EXPECT_EQ(cq::reset_compute_context(s, 32), MURMEX_STATUS_OK);
    // With the last-only flag the prefill gives logits for the final prompt position alone, so one
    // row of vocab_size floats is read below.
    const uint32_t flags = (s.decoder_flash ? cq::prefill_flag_flash : 0u) | cq::prefill_flag_last_only;
    const cq::PrefillGraph pg =
        cq::build_prefill_graph(s.compute_ctx, m.tensors, hp, s.kv, n, t_audio,
                                static_cast<int32_t>(m.prompt_prefix.size()),
                                static_cast<int32_t>(m.prompt_suffix.size()), flags);
    EXPECT_NE(pg.graph, nullptr);
    if (pg.graph == nullptr) {
        return t;
    }
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, pg.graph));
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    const std::vector<ggml_fp16_t> mask = cq::causal_mask_f16(n);
    ggml_backend_tensor_set(pg.input_ids, t.prompt.data(), 0, ggml_nbytes(pg.input_ids));
    // Needs at least one audio position, because a prefill graph built without audio has no audio
    // input.
    ggml_backend_tensor_set(pg.audio_in, t.proj.data(), 0, ggml_nbytes(pg.audio_in));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, ggml_nbytes(pg.positions));
    ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, ggml_nbytes(pg.attn_mask));
    murmex::set_backend_threads(s.sched, s.n_threads);
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    t.log_probs.push_back(log_softmax(logits));
    t.tokens.push_back(argmax(logits));

    // The step graph sees a fixed window of 1024 cache rows, so prompt and steps together have to
    // fit in it. The mask has one entry per row.
    constexpr int32_t window = 1024;
    // Frees the prefill graph. The keys and values it wrote live in the cache's own buffer and
    // stay available to the steps.
    EXPECT_EQ(cq::reset_compute_context(s, 16), MURMEX_STATUS_OK);
    const cq::StepGraph sg = cq::build_step_graph(s.compute_ctx, m.tensors, hp, s.kv, window, s.decoder_flash);
    EXPECT_NE(sg.graph, nullptr);
    if (sg.graph == nullptr) {
        return t;
    }
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, sg.graph));
    // Starts with every row hidden; the loop opens rows as they are filled, so unwritten ones
    // never take part in attention.
    std::vector<ggml_fp16_t> step_mask(window, ggml_fp32_to_fp16(-INFINITY));
    // The prefill already gave the first token, so 4 steps need 3 rounds. An end token stops the
    // loop early and leaves fewer rows than asked for.
    for (int32_t i = 0; i + 1 < steps && t.tokens.back() != hp.end_id; ++i) {
        // The newest token goes into the first free position. After a prompt of 100 the first
        // round writes row 100 and opens rows 0 to 100, the token's own included.
        const int32_t pos = n + i;
        for (int32_t c = 0; c <= pos; ++c) {
            step_mask[static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
        }
        const int32_t token = t.tokens.back();
        // The same number is passed twice because the inputs differ in type: a 32-bit position and
        // a 64-bit cache row.
        const int64_t row = pos;
        ggml_backend_tensor_set(sg.input_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, ggml_nbytes(sg.mask));
        EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, sg.graph), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(sg.logits, logits.data(), 0, logits.size() * sizeof(float));
        // The graph picks the token itself; this checks its choice against the logits read back.
        int32_t next = -1;
        ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
        EXPECT_EQ(next, argmax(logits));
        t.log_probs.push_back(log_softmax(logits));
        t.tokens.push_back(next);
    }
    return t;
}

// Tokens of the reference that a faithful greedy decode must reproduce: up to the first step whose top
// two logits are closer than 1e-3.
size_t decisive_steps(const Golden & g, const std::string & set) {
    // Margins of 0.5, 0.2, 0.0004 and 0.9 give 2. Steps after the first close one do not count
    // however clear they are, since another choice there changes all the input that follows.
    const std::vector<float> margins = g.floats(set + ".margins");
    size_t k = 0;
    while (k < margins.size() && margins[k] >= 1e-3f) {
        ++k;
    }
    return k;
}

struct Road {
    const char * file;
    const char * set;
    int kv_type;
    bool exact; // MURMEX_NO_FLASH, F32 cache: 1e-4; otherwise flash with an F16 cache: 1e-2
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Road's namespace.
void PrintTo(const Road & r, std::ostream * os) {
    *os << r.file << (r.exact ? " exact" : " flash, F16 cache");
}

class CanaryQwenReference : public ::testing::TestWithParam<Road> {};

TEST_P(CanaryQwenReference, MatchesTheComposition) {
    const Road road = GetParam();
    const Golden g(golden("reference.gguf"));
    ASSERT_TRUE(g.ok());
    // Has to be in place before the session is opened, which is when the setting is read. The
    // check on decoder_flash below confirms that the intended road is really taken.
    const murmex_test::ScopedEnv no_flash("MURMEX_NO_FLASH", road.exact ? "1" : nullptr);
    const Model m = load(golden(road.file));
    ASSERT_NE(m, nullptr);
    const Session s = open_session(m.get(), road.kv_type);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(inner(s).decoder_flash, !road.exact);
    const std::string set = road.set;
    const std::vector<int32_t> ref_tokens = g.ints(set + ".tokens");
    const size_t decisive = decisive_steps(g, set);
    // Four rows of logits are compared below, the prefill's and those of three steps, so fewer
    // decisive steps would leave nothing to hold some of them against.
    ASSERT_GE(decisive, 4u) << "the reference decides too few steps to compare";
    const Trace t = trace(m, s, static_cast<int>(decisive));

    // The composition was fed our features, written by the same frontend.
    std::vector<float> mel = g.floats(set + ".mel"); // [frames][mels]; ours is [mels][frames]
    const size_t frames = mel.size() / 128;
    ASSERT_EQ(t.mel.size(), mel.size());
    // The two layouts are transposed: band b of frame f is at f * 128 + b in the reference and at
    // b * frames + f in ours. The difference replaces the reference values in place.
    for (size_t f = 0; f < frames; ++f) {
        for (size_t b = 0; b < 128; ++b) {
            mel[f * 128 + b] -= t.mel[b * frames + f];
        }
    }
    EXPECT_LT(*std::max_element(mel.begin(), mel.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }),
              1e-6f);
    const double tolerance = road.exact ? 1e-4 : 1e-2;
    // The projection is computed before the cache is used, so on the flash road it is held to 1e-3
    // and not to the 1e-2 of the logits.
    EXPECT_LT(relative_error(t.proj, g.floats(set + ".proj")), road.exact ? 1e-4 : 1e-3);
    EXPECT_EQ(t.prompt, g.ints(set + ".prompt"));
    const std::vector<float> rows = g.floats(set + ".logits");
    const size_t v = static_cast<size_t>(inner(m).hparams.vocab_size);
    // The golden file keeps four rows of vocab_size values, the prefill first. They are compared
    // with log probabilities, not with raw logits.
    ASSERT_EQ(rows.size(), 4 * v);
    ASSERT_GE(t.log_probs.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_LT(relative_error(t.log_probs[i].data(), rows.data() + i * v, v), tolerance) << "step " << i;
    }
    ASSERT_GE(t.tokens.size(), decisive);
    // Stops at the last decisive step, as a near tie may fall either way through rounding alone.
    EXPECT_EQ(std::vector<int32_t>(t.tokens.begin(), t.tokens.begin() + static_cast<long>(decisive)),
              std::vector<int32_t>(ref_tokens.begin(), ref_tokens.begin() + static_cast<long>(decisive)));
}

// Test names must be unique, and two roads share the set f32, so the road is part of the name:
// f32_exact, bf16_exact and f32_flash_f16.
INSTANTIATE_TEST_SUITE_P(Roads, CanaryQwenReference,
                         ::testing::Values(Road{"canary_qwen.gguf", "f32", 1, true},
                                           Road{"canary_qwen_bf16.gguf", "bf16", 1, true},
                                           Road{"canary_qwen.gguf", "f32", 0, false}),
                         [](const auto & info) {
                             return std::string(info.param.set) + (info.param.exact ? "_exact" : "_flash_f16");
                         });

TEST(CanaryQwenReference, PromptAffixesAreTheTokenizersEncoding) {
    const Golden g(golden("reference.gguf"));
    const Model m = load(golden("canary_qwen.gguf"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(inner(m).prompt_prefix, g.ints("affix.prefix"));
    EXPECT_EQ(inner(m).prompt_suffix, g.ints("affix.suffix"));
}

// NeMo's own prompt for generate (tools/reference/prompt_maker_reference.py): the ids around its one audio
// placeholder are our prefix and suffix, the encoder's rows going where the placeholder stands.
TEST(CanaryQwenReference, PromptIsNemoQwenFormattersAroundOneAudioPlaceholder) {
    const Golden g(golden("prompt_maker.gguf"));
    const Model m = load(golden("canary_qwen.gguf"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(g.i32("nemo.placeholders"), 1);
    EXPECT_EQ(inner(m).prompt_prefix, g.ints("nemo.before"));
    EXPECT_EQ(inner(m).prompt_suffix, g.ints("nemo.after"));
}

// Goes through the public run instead of trace, so the run's own loop and decoding are covered. A
// run cut short by its token budget or by repetition still leaves text to check, so those statuses
// pass as well.
TEST(CanaryQwenReference, RunTextStartsWithTheReferenceTokens) {
    const Golden g(golden("reference.gguf"));
    const murmex_test::ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const Model m = load(golden("canary_qwen.gguf"));
    ASSERT_NE(m, nullptr);
    const Session s = open_session(m.get(), 1);
    const murmex_status st = run(s, speech());
    EXPECT_TRUE(st == MURMEX_STATUS_OK || st == MURMEX_STATUS_OUTPUT_TRUNCATED ||
                st == MURMEX_STATUS_OUTPUT_REPETITION)
        << st;
    const std::vector<int32_t> ref = g.ints("f32.tokens");
    const auto k = static_cast<int32_t>(decisive_steps(g, "f32"));
    // Decodes just the decisive tokens and compares them with the start of the text, because the
    // run goes on past them.
    const std::string expected = inner(m).vocab.decode(ref.data(), k);
    const char * text = murmex_full_text(s.get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).substr(0, expected.size()), expected);
}

} // namespace
} // namespace canary_qwen_test
