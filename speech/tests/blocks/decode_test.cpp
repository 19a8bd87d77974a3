// The batched greedy decoders (driven by a scripted family) and the repetition guard.

#include "decode/batched_greedy.h"
#include "decode/causal_lm_decode.h"
#include "decode/repetition_guard.h"
#include "fake_step_family.h"
#include "../log_capture.h"

namespace blocks_test {
using murmex_test::LogCapture;
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

using blocks_test::FakeStepFamily;
using blocks_test::LogCapture;

// Token ids run from 0 to 199, and the last id serves as the end token. The tables and the decoder
// calls below share these constants, so a changed vocabulary also moves the worked numbers in the
// expectations.
constexpr int vocab = 200;
constexpr int32_t eos = 199;
// Lies outside the 0..149 cycle on purpose of the numbers below: the cycle table maps 150 to 151 %
// 150 = 1, so the first token generated after this prompt is 1.
constexpr int32_t prompt_token = 150;

// Evaluates f once per token id to fill a complete transition table. f is a plain function
// pointer, so the lambdas passed in must not capture anything.
std::vector<int32_t> table(int32_t (*f)(int32_t)) {
    std::vector<int32_t> t(vocab);
    for (int32_t i = 0; i < vocab; ++i) {
        t[static_cast<size_t>(i)] = f(i);
    }
    return t;
}

// A 150-token cycle: never a repetition the guard looks for within 448 tokens.
std::vector<int32_t> long_cycle() {
    // From the prompt token the output is 1, 2, ..., 149, 0, 1, ..., so the token at output index
    // k is (k + 1) % 150.
    return table([](int32_t t) { return (t + 1) % 150; });
}
// The prompt token maps to the end token as well, so an utterance with this table stops at its
// first generated token.
std::vector<int32_t> ends_at_once() {
    return table([](int32_t) { return eos; });
}
// Whatever the prompt was, the output is a run of 7s, the shortest block the repetition guard can
// meet.
std::vector<int32_t> stuck_on_7() {
    return table([](int32_t) { return int32_t{7}; });
}

// Collects what one decoder call hands back, so that a test can check status, tokens, stop reasons
// and step count together.
struct DecodeRun {
    murmex_status status;
    std::vector<std::vector<int32_t>> out;
    std::vector<uint8_t> reasons;
    int steps = 0;
};

// Runs one batch to its end. The batch size is taken from active, so active needs one entry per
// table of the family, and the single prompt is shared by the whole batch.
DecodeRun decode(FakeStepFamily & family, murmex::SessionCore & session, std::vector<int32_t> prompt, int w0,
                 int budget, int cap, std::vector<uint8_t> active) {
    DecodeRun r{};
    r.status = murmex::batched_greedy_decode(session, family.sched(), family.step_function(), prompt, w0,
                                             budget, cap, eos, static_cast<int>(active.size()), active, r.out,
                                             &r.steps, &r.reasons);
    return r;
}

// Utterance 0 runs until the cache is full, utterance 1 is inactive from the start, and utterance
// 2 ends at once. The budget of 1000 is out of reach, so the cap of 448 is what ends the run.
TEST(BatchedGreedyDecode, WindowDoublesUpToTheCapAndEachUtteranceStopsForItsReason) {
    FakeStepFamily family(vocab, {long_cycle(), long_cycle(), ends_at_once()});
    murmex::SessionCore session;
    const DecodeRun r = decode(family, session, {prompt_token}, 64, 1000, 448, {1, 0, 1});
    ASSERT_EQ(r.status, MURMEX_STATUS_OK);
    // The window doubles from 64 to 256, and the next doubling, 512, is clipped to the cap. The
    // family logs each request, so the list also shows that no window was asked for twice.
    EXPECT_EQ(family.windows, (std::vector<int>{64, 128, 256, 448}));
    ASSERT_EQ(r.out[0].size(), 448u); // positions 0 .. 447
    EXPECT_EQ(r.out[0][0], 1);
    // By the (k + 1) % 150 rule this is 448 % 150 = 148. A token lost or repeated while the window
    // grew would shift it.
    EXPECT_EQ(r.out[0][447], 448 % 150);
    EXPECT_TRUE(r.out[1].empty());
    EXPECT_TRUE(r.out[2].empty());
    // Running into the cap is reported as a budget stop, and the inactive utterance reports the
    // same reason as one that met the end token.
    EXPECT_EQ(r.reasons,
              (std::vector<uint8_t>{murmex::end_by_budget, murmex::end_by_eos, murmex::end_by_eos}));
    EXPECT_EQ(r.steps, 448);
}

// The expected token count is the length after trimming. A repeating output can therefore be far
// shorter than its budget while the reason still tells which stop came first.
TEST(BatchedGreedyDecode, BudgetAndRepetitionStops) {
    struct Case {
        std::vector<int32_t> table;
        int budget;
        size_t tokens;
        uint8_t reason;
    };
    const Case cases[] = {
        {long_cycle(), 5, 5, murmex::end_by_budget},
        {stuck_on_7(), 1000, 1, murmex::end_by_repetition}, // 64 copies fire, cut to one
        {stuck_on_7(), 63, 1, murmex::end_by_budget},       // 63 do not; the budget stop cuts them
        {long_cycle(), 1, 1, murmex::end_by_budget},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.budget);
        FakeStepFamily family(vocab, {c.table});
        murmex::SessionCore session;
        LogCapture logs;
        // The prompt has two tokens and generation continues from the last one, 3, so the
        // five-token case produces 4, 5, 6, 7, 8.
        const DecodeRun r = decode(family, session, {prompt_token, 3}, 16, c.budget, 448, {1});
        ASSERT_EQ(r.status, MURMEX_STATUS_OK);
        EXPECT_EQ(r.out[0].size(), c.tokens);
        EXPECT_EQ(r.reasons[0], c.reason);
    }
}

// Counts its calls in the int behind user. Calls one to three return 0 and the fourth returns 1,
// so decoding is under way when the abort arrives.
int abort_after_three(void * user) {
    return ++*static_cast<int *>(user) > 3 ? 1 : 0;
}

TEST(BatchedGreedyDecode, AbortAndFailuresReturnTheirStatus) {
    {
        FakeStepFamily family(vocab, {long_cycle()});
        murmex::SessionCore session;
        int calls = 0;
        session.abort_callback = abort_after_three;
        session.abort_user_data = &calls;
        EXPECT_EQ(decode(family, session, {prompt_token}, 16, 100, 448, {1}).status, MURMEX_STATUS_ABORTED);
        // The abort shows in two places, the returned status and this session flag.
        EXPECT_EQ(session.aborted, 1);
    }
    {
        FakeStepFamily family(vocab, {long_cycle()});
        // The run starts at window 16, so the first graph builds and the failure strikes when the
        // window grows to 32, in the middle of decoding.
        family.fail_window = 32;
        murmex::SessionCore session;
        LogCapture logs;
        EXPECT_EQ(decode(family, session, {prompt_token}, 16, 100, 448, {1}).status,
                  MURMEX_STATUS_OUT_OF_MEMORY);
        EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR,
                                  "batched decode: step graph allocation failed — out of memory. "
                                  "Lower murmex_session_params.n_ctx or the batch size."));
    }
    {
        FakeStepFamily family(vocab, {long_cycle()});
        // Here the very first window fails. The step function's own status has to come back
        // unchanged instead of being turned into an out-of-memory result.
        family.fail_window = 16;
        family.fail_status = MURMEX_STATUS_BACKEND_ERROR;
        murmex::SessionCore session;
        EXPECT_EQ(decode(family, session, {prompt_token}, 16, 100, 448, {1}).status,
                  MURMEX_STATUS_BACKEND_ERROR);
    }
}

TEST(BatchedGreedyDecode, PromptsAndWindowsOutsideTheCacheAreRefused) {
    struct Case {
        std::vector<int32_t> prompt;
        int w0;
        int cap;
        int mask_delta;
    };
    const Case cases[] = {
        {{}, 16, 448, 0},                                 // empty prompt
        {std::vector<int32_t>(8, prompt_token), 4, 8, 0}, // prompt as long as the cap
        {{prompt_token}, 64, 32, 0},                      // window wider than the cache
        {{prompt_token}, 16, 448, 4},                     // mask tensor wider than the window
    };
    for (const Case & c : cases) {
        FakeStepFamily family(vocab, {long_cycle()});
        // With a delta of 4 the family builds a mask of 16 + 4 = 20 columns and still reports
        // success, so the decoder has to find the mismatch from the tensor's shape.
        family.mask_width_delta = c.mask_delta;
        murmex::SessionCore session;
        LogCapture logs;
        EXPECT_EQ(decode(family, session, c.prompt, c.w0, 100, c.cap, {1}).status,
                  MURMEX_STATUS_INVALID_ARGUMENT);
    }
}

// This decoder works on one step graph built beforehand with a fixed width, so the test calls the
// family's step itself and there is no window growth.
TEST(CausalLmBatchedDecode, SlotsStopAtEosAtTheMaskWidthOrNeverStart) {
    FakeStepFamily family(vocab, {long_cycle(), long_cycle(), long_cycle(), ends_at_once()});
    murmex::EncDecStepIO io;
    const int width = 16;
    ASSERT_EQ(family.step(width, io), MURMEX_STATUS_OK);
    // Per slot: whether it takes part, the token to feed next, and the position to write. Slot 0
    // starts on the end token, slot 2 is inactive, slot 1 feeds 10 at position 2, and slot 3 feeds
    // 5 at position 3.
    murmex::causal_lm::PrefillState prefill{{1, 1, 0, 1}, {eos, 10, 10, 5}, {4, 2, 2, 3}};
    murmex::SessionCore session;
    std::vector<std::vector<int32_t>> out;
    std::vector<uint8_t> reasons;
    murmex::causal_lm::DecodeStats stats;
    ASSERT_EQ(murmex::causal_lm::batched_greedy_decode(session, family.sched(), io, 4, width, eos, 1000,
                                                       prefill, out, &stats, &reasons),
              MURMEX_STATUS_OK);
    EXPECT_TRUE(out[0].empty());
    ASSERT_EQ(out[1].size(), 14u); // positions 2 .. 15
    // Slot 1 feeds 10 first, and the cycle table answers 11. The fed token itself is not part of
    // the output.
    EXPECT_EQ(out[1][0], 11);
    EXPECT_TRUE(out[2].empty());
    EXPECT_EQ(out[3], (std::vector<int32_t>{eos})); // the end token stays in the list
    // Only slot 1 ran out of width, and it alone reports 1. The slots that ended on the end token
    // or did not start report 0.
    EXPECT_EQ(reasons, (std::vector<uint8_t>{0, 1, 0, 0}));
    EXPECT_EQ(stats.steps, 14);
    // Every column of the slot that ran to the end is open; the inactive slot's stay closed.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(4 * width));
    ggml_backend_tensor_get(io.kv_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    // The mask holds one row of 16 columns per slot, so slot 1 starts at element 16 and slot 2 at
    // element 32. Zero leaves a column visible, and infinity hides it.
    for (int j = 0; j < width; ++j) {
        EXPECT_EQ(ggml_fp16_to_fp32(mask[static_cast<size_t>(width + j)]), 0.0f) << j;
        EXPECT_TRUE(std::isinf(ggml_fp16_to_fp32(mask[static_cast<size_t>(2 * width + j)]))) << j;
    }
    // A mask tensor narrower than the width asked for is refused instead of overrun.
    EXPECT_EQ(murmex::causal_lm::batched_greedy_decode(session, family.sched(), io, 4, width + 1, eos, 1000,
                                                       prefill, out, nullptr, nullptr),
              MURMEX_STATUS_INVALID_ARGUMENT);
}

// Appends the block to a copy of prefix. With times = 1 it also builds the expected list after a
// trim, which keeps a single copy of the block.
std::vector<int32_t> repeated(std::vector<int32_t> prefix, const std::vector<int32_t> & block, int times) {
    for (int i = 0; i < times; ++i) {
        prefix.insert(prefix.end(), block.begin(), block.end());
    }
    return prefix;
}

// Consecutive ids are all different, so the block has no shorter period inside it and the guard
// has to find exactly length n. For example, block_of(3, 10) is 10, 11, 12.
std::vector<int32_t> block_of(int n, int32_t first) {
    std::vector<int32_t> b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        b[static_cast<size_t>(i)] = first + i;
    }
    return b;
}

// Pairs of cases sit on either side of a threshold: one token needs 64 copies, two tokens need 32,
// nine need 8 and 48 need 4.
TEST(RepetitionGuard, ThresholdsOfTheRunningGuard) {
    struct Case {
        std::vector<int32_t> block;
        int times;
        bool fires;
    };
    const Case cases[] = {
        {{5}, 64, true},
        {{5}, 63, false},
        {{1, 2}, 32, true},
        {{1, 2}, 31, false},
        {block_of(8, 10), 8, true},
        {block_of(9, 10), 8, true},
        {block_of(9, 10), 7, false},
        {block_of(48, 10), 4, true},
        {block_of(48, 10), 3, false},
        {block_of(128, 0), 4, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.block.size() << "x" << c.times);
        // These ids occur in none of the blocks, so the run has exactly the stated number of
        // copies, and the trim must leave the prefix in place.
        const std::vector<int32_t> prefix{900, 901};
        std::vector<int32_t> tokens = repeated(prefix, c.block, c.times);
        const std::vector<int32_t> before = tokens;
        LogCapture logs;
        EXPECT_EQ(murmex::trim_repetition(tokens, "test", MURMEX_LOG_WARN), c.fires);
        // The guard edits the list in place, hence the saved copy: a run below the threshold must
        // leave it untouched.
        EXPECT_EQ(tokens, c.fires ? repeated(prefix, c.block, 1) : before);
        if (c.fires) {
            EXPECT_TRUE(logs.contains(MURMEX_LOG_WARN, "test: output began repeating a " +
                                                           std::to_string(c.block.size()) + "-token block"));
        }
    }
}

// The thresholds are lower here than in the running guard: 32 copies of one token are enough
// instead of 64, and three copies suffice for the 11-token and 256-token blocks.
TEST(RepetitionGuard, ThresholdsAtTheBudgetStop) {
    struct Case {
        std::vector<int32_t> block;
        int times;
        bool cuts;
    };
    const Case cases[] = {
        {{5}, 32, true},
        {{5}, 31, false},
        {block_of(10, 1), 4, true},
        {block_of(10, 1), 3, false},
        {block_of(11, 1), 3, true},
        {block_of(11, 1), 2, false},
        {block_of(256, 0), 3, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.block.size() << "x" << c.times);
        std::vector<int32_t> tokens = repeated({900}, c.block, c.times);
        const std::vector<int32_t> before = tokens;
        LogCapture logs;
        murmex::trim_repetition_at_budget(tokens, "test", MURMEX_LOG_WARN);
        EXPECT_EQ(tokens, c.cuts ? repeated({900}, c.block, 1) : before);
        if (c.cuts) {
            // The message counts removed tokens, not copies. Three copies of an 11-token block
            // lose (3 - 1) * 11 = 22 tokens.
            EXPECT_TRUE(logs.contains(MURMEX_LOG_WARN,
                                      "test: dropped " + std::to_string((c.times - 1) * c.block.size()) +
                                          " tokens of a repeating " + std::to_string(c.block.size()) +
                                          "-token block at the budget stop"));
        }
    }
}

// The guard reads the switch once per process, so only the reading rule is checked here.
TEST(RepetitionGuard, EnvironmentSwitchRule) {
    struct Case {
        const char * value;
        bool off;
    };
    // Values starting with 0, the empty value and an unset variable keep the guard on, while 1 and
    // yes turn it off. A null pointer stands for unset.
    const Case cases[] = {{"1", true},   {"yes", true}, {"0", false},
                          {"00", false}, {"", false},   {nullptr, false}};
    for (const Case & c : cases) {
        if (c.value != nullptr) {
            // The last argument makes setenv replace the value left by the previous case.
            setenv("MURMEX_NO_REPETITION_GUARD", c.value, 1);
        } else {
            unsetenv("MURMEX_NO_REPETITION_GUARD");
        }
        EXPECT_EQ(murmex::repetition_guard_disabled_by_env(), c.off) << (c.value ? c.value : "unset");
    }
    unsetenv("MURMEX_NO_REPETITION_GUARD");
}

} // namespace
