// The small random-weight model (converted from transformers by tools/convert/whisper.py) against the
// outputs of transformers' WhisperForConditionalGeneration on the same weights and mel window
// (tools/reference/whisper_reference.py small).

#include "graph_runner.h"

#include <gtest/gtest.h>

namespace whisper_test {
namespace {

const std::string reference_golden_dir = std::string(WHISPER_TEST_DIR) + "/golden";
constexpr double tolerance = 1e-4;

struct Small {
    Small()
        : model(load(reference_golden_dir + "/small-F32.gguf")),
          golden(reference_golden_dir + "/small_reference.gguf") {}
    ModelPtr model;
    Golden golden;
};

// Rows of n values each: argmax row by row.
void expect_same_argmax(const std::vector<float> & ours, const std::vector<float> & theirs, size_t n) {
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t r = 0; r * n < ours.size(); ++r) {
        EXPECT_EQ(argmax(&ours[r * n], n), argmax(&theirs[r * n], n)) << "row " << r;
    }
}

std::vector<float> slice(const std::vector<float> & v, size_t first, size_t n) {
    return {v.begin() + static_cast<std::ptrdiff_t>(first),
            v.begin() + static_cast<std::ptrdiff_t>(first + n)};
}

// How the graphs attend: plain softmax, the flash kernel, or the flash kernel with the cross values kept by
// time (the CPU's layout, whose cross attention is two matrix products).
enum class Attention { softmax, flash, values_by_time };

class WhisperReference : public ::testing::TestWithParam<Attention> {};

TEST_P(WhisperReference, SmallModelMatchesTransformers) {
    const bool flash = GetParam() != Attention::softmax;
    const bool by_time = GetParam() == Attention::values_by_time;
    Small s;
    ASSERT_NE(s.model, nullptr);
    ASSERT_TRUE(s.golden.ok());
    const auto & m = whisper(s.model);
    const size_t V = static_cast<size_t>(m.hparams.vocab_size);
    Runner r(m, 2, flash, flash);

    const std::vector<float> enc = r.encode(s.golden.floats("mel"), 200);
    EXPECT_LT(relative_rms(enc, s.golden.floats("enc.final")), tolerance);

    ASSERT_TRUE(r.fill_cross(m.hparams.max_target_positions, GGML_TYPE_F32, by_time));
    EXPECT_EQ(r.kv.n_cross_padded, 256);
    for (int l = 0; l < 2; ++l) {
        const std::string i = std::to_string(l);
        EXPECT_LT(relative_rms(r.cross(false, l), s.golden.floats(("cross_k." + i).c_str())), tolerance) << l;
        EXPECT_LT(relative_rms(r.cross(true, l), s.golden.floats(("cross_v." + i).c_str())), tolerance) << l;
    }

    const std::vector<int32_t> prompt = s.golden.ints("prompt");
    const std::vector<float> prompt_ref = s.golden.floats("prompt.logprobs");
    const std::vector<float> prompt_ours = r.decode_cached(prompt, 0, false);
    EXPECT_LT(relative_rms(prompt_ours, prompt_ref), tolerance);
    expect_same_argmax(prompt_ours, prompt_ref, V);

    const std::vector<float> one_ref = s.golden.floats("one.logprobs");
    const std::vector<float> one = r.decode_full({prompt[0]});
    EXPECT_LT(relative_rms(one, one_ref), tolerance);
    expect_same_argmax(one, one_ref, V);
    // The full decoder over the whole prompt gives what the cached prompt pass gives.
    EXPECT_LT(relative_rms(r.decode_full(prompt), prompt_ref), tolerance);

    // Teacher-forced steps: the step graph and the one-token decoder with cache, each on its own cache.
    const std::vector<int32_t> steps = s.golden.ints("steps");
    const std::vector<float> steps_ref = s.golden.floats("steps.logits");
    Runner stepper(m, 2, flash, flash);
    stepper.encode(s.golden.floats("mel"), 200);
    ASSERT_TRUE(stepper.fill_cross(m.hparams.max_target_positions, GGML_TYPE_F32, by_time));
    for (size_t i = 0; i < prompt.size(); ++i) {
        stepper.step(prompt[i], static_cast<int>(i), m.hparams.max_target_positions);
    }
    const int n_prompt = static_cast<int>(prompt.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        const int pos = n_prompt + static_cast<int>(i);
        const std::vector<float> ref = slice(steps_ref, i * V, V);
        const std::vector<float> by_step = stepper.step(steps[i], pos, m.hparams.max_target_positions);
        const std::vector<float> by_decoder = r.decode_cached({steps[i]}, pos, true, 16);
        EXPECT_LT(relative_rms(by_step, ref), tolerance) << "step " << i;
        EXPECT_LT(relative_rms(by_decoder, ref), tolerance) << "step " << i;
        EXPECT_LT(relative_rms(by_step, by_decoder), 1e-5) << "step " << i;
        EXPECT_EQ(argmax(by_step.data(), V), argmax(ref.data(), V)) << "step " << i;
        EXPECT_EQ(argmax(by_decoder.data(), V), argmax(ref.data(), V)) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Attention, WhisperReference,
                         ::testing::Values(Attention::softmax, Attention::flash, Attention::values_by_time),
                         [](const auto & info) {
                             return info.param == Attention::softmax ? "softmax"
                                    : info.param == Attention::flash ? "flash"
                                                                     : "values_by_time";
                         });

} // namespace
} // namespace whisper_test
