// The single run: context, budget and window sizes, the statuses of a designed head, its refusals, and
// the stages it dumps.

#include "log_capture.h"
#include "scoped_env.h"
#include "support.h"

#include "arch/funasr_nano/run_common.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace funasr_nano_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

TEST(FunAsrNanoRunSizes, ContextBudgetAndWindow) {
    // A session context of 0 means the model's own; otherwise the smaller of the two counts.
    EXPECT_EQ(fn::run_context(0, 2048), 2048);
    EXPECT_EQ(fn::run_context(1024, 2048), 1024);
    EXPECT_EQ(fn::run_context(4096, 2048), 2048);
    // 480 ms per audio token, twelve tokens a second: 21.1 s (44 tokens) ask for 253, below the floor;
    // 60 s (125 tokens) ask for 720.
    EXPECT_EQ(fn::generation_budget(480.0, 44, 4096, 100), 256);
    EXPECT_EQ(fn::generation_budget(480.0, 125, 4096, 200), 720);
    EXPECT_EQ(fn::generation_budget(480.0, 125, 800, 200), 600); // the room left
    // 400 tokens are asked for and 4086 positions are free, so the request stands.
    EXPECT_EQ(fn::generation_budget(0.0, 400, 4096, 10), 400);   // no token duration: one per audio token
    EXPECT_EQ(fn::generation_budget(480.0, 0, 4096, 10), 256);
    // The prompt of 200 is already longer than the context of 100. The room is then 0, not
    // negative, and the floor of 256 does not raise it.
    EXPECT_EQ(fn::generation_budget(480.0, 3, 100, 200), 0);
    // The window must cover prompt and budget together: 556 positions fit in 1024, 1620 need 2048,
    // and 5000 are cut to the context of 4096.
    EXPECT_EQ(fn::kv_window(300 + 256, 4096), 1024);
    EXPECT_EQ(fn::kv_window(900 + 720, 4096), 2048);
    EXPECT_EQ(fn::kv_window(5000, 4096), 4096);
}

// A model whose output is known beforehand, since it picks token 0 at every step. The end token
// alone decides the outcome: with 0 the run stops at its first token, with any other id it never
// meets its end. If loading fails the session stays empty, so each test checks it first.
struct Designed {
    explicit Designed(int eos, int n_ctx = 0) {
        SmallModel s;
        s.output_norm = 0.0f; // every logit 0: the first maximum, token 0, always wins
        s.eos = eos;
        file = std::make_unique<ModelFile>(s);
        model = load(file->path());
        if (model) {
            session = open_session(model.get(), 1, n_ctx);
        }
    }
    // The order matters: members are destroyed from last to first, so the session goes before its
    // model and the model before its file.
    std::unique_ptr<ModelFile> file;
    Model model;
    Session session;
};

TEST(FunAsrNanoRun, EosFirstEndsAtOnceWithAnEmptyTranscript) {
    Designed d(0);
    ASSERT_TRUE(d.session);
    ASSERT_EQ(run(d.session, speech()), MURMEX_STATUS_OK);
    const fn::FunAsrNanoSession & s = inner(d.session);
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.truncated, 0);
    ASSERT_EQ(s.segments.size(), 1u);
    // The one segment spans the whole recording even though its text is empty.
    EXPECT_EQ(s.segments[0].t1_ms, static_cast<int64_t>(speech().size()) * 1000 / 16000);
    EXPECT_EQ(s.kv.capacity, 2048); // the cache made with the session is reused
}

// The end token 1 is never chosen, so token 0 repeats until the guard steps in. The status is not
// OK, yet the session keeps a result, marked both as truncated and as repeating.
TEST(FunAsrNanoRun, RepeatingOutputMeetsTheGuard) {
    Designed d(1);
    ASSERT_TRUE(d.session);
    LogCapture logs;
    ASSERT_EQ(run(d.session, speech()), MURMEX_STATUS_OUTPUT_REPETITION);
    const fn::FunAsrNanoSession & s = inner(d.session);
    EXPECT_EQ(s.truncated, 1);
    EXPECT_EQ(s.repetition, 1);
    EXPECT_EQ(s.has_result, 1);
    EXPECT_TRUE(logs.contains("funasr_nano run"));
    // Token 0 is the byte piece of NUL; the repeats are cut to a short tail.
    EXPECT_LT(s.text.size(), 64u);
}

TEST(FunAsrNanoRun, WithoutTheGuardTheBudgetEndsTheRun) {
    const ScopedEnv guard_off("MURMEX_NO_REPETITION_GUARD", "1");
    Designed d(1);
    ASSERT_TRUE(d.session);
    LogCapture logs;
    ASSERT_EQ(run(d.session, speech()), MURMEX_STATUS_OUTPUT_TRUNCATED);
    // 256 is the floor of the generation budget: the recording is short enough that its own share
    // would be smaller.
    EXPECT_TRUE(logs.contains(MURMEX_LOG_WARN, "output truncated at 256 tokens"));
    EXPECT_EQ(inner(d.session).truncated, 1);
    // The repetition mark stays 0, which tells a caller that the budget ended the run and not the
    // guard.
    EXPECT_EQ(inner(d.session).repetition, 0);
}

TEST(FunAsrNanoRun, InputsOutsideTheContextAreRefused) {
    Designed d(0, 300);
    ASSERT_TRUE(d.session);
    LogCapture logs;
    // A single sample does not fill one frame, so there is nothing to encode.
    const std::vector<float> one(1, 0.1f);
    EXPECT_EQ(run(d.session, one), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.contains("funasr_nano run: input too short (n_samples=1 -> T_lfr=0)"));
    // The same session is used again after a refusal. This time the input is valid but does not
    // fit the 300 positions, which has its own status.
    EXPECT_EQ(run(d.session, speech()), MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(logs.contains("within the 300-token context"));
    EXPECT_EQ(inner(d.session).has_result, 0);
    // A session context above the model's positions runs in the model's.
    Designed wide(0, 1 << 20);
    ASSERT_TRUE(wide.session);
    // The run takes the smaller of the two contexts, so 1048576 positions asked for do not fail.
    EXPECT_EQ(run(wide.session, speech()), MURMEX_STATUS_OK);
}

// Too many hot words must not fail the run: the list is cut with a warning, and the recording is
// still transcribed.
TEST(FunAsrNanoRun, HotWordsBeyondTheContextAreTrimmed) {
    const Model model = load(golden("funasr_nano.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    ASSERT_TRUE(session);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        words.push_back("Sonvera" + std::to_string(i));
    }
    // Collected only after the list of words is complete. While it grows, the vector may move its
    // strings, and the pointers taken earlier would dangle.
    std::vector<const char *> pointers;
    for (const std::string & w : words) {
        pointers.push_back(w.c_str());
    }
    murmex_run_params params = run_params();
    params.vocabulary = pointers.data();
    params.n_vocabulary = static_cast<int32_t>(pointers.size());
    LogCapture logs;
    const murmex_status status = run(session, speech(), &params);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_WARN, "funasr_nano run")) << status;
    // The status is left open otherwise, because the transcript may end normally or be cut.
    EXPECT_NE(status, MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(inner(session).has_result, 1);
}

// Reads raw floats in the machine's byte order until fewer than four bytes remain. A file that
// cannot be opened gives an empty vector, not an error.
std::vector<float> read_floats(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> out;
    float v = 0.0f;
    while (in.read(reinterpret_cast<char *>(&v), sizeof v)) {
        out.push_back(v);
    }
    return out;
}

TEST(FunAsrNanoRun, DumpsEveryStageAndThePrefillFollowsTheReference) {
    // The process id keeps test processes that run at the same time out of each other's dumps.
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("funasr_nano_dump_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const ScopedEnv dump("MURMEX_DUMP_DIR", dir.string().c_str());
    // With the guard off, repeating output cannot stop the run before the step whose logits are
    // dumped last, and a repetition status, which the check below does not accept, cannot arise.
    const ScopedEnv guard_off("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load(golden("funasr_nano.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    ASSERT_TRUE(session);
    const murmex_status status = run(session, speech());
    EXPECT_TRUE(status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED) << status;
    for (const char * name : {"frontend.fbank.lfr.cmvn.out",
                              "enc.embed.out",
                              "enc.encoders0.0.out",
                              "enc.encoders.0.out",
                              "enc.encoders.1.out",
                              "enc.after_norm.out",
                              "enc.tp_encoders.0.out",
                              "enc.tp_encoders.1.out",
                              "enc.tp_norm.out",
                              "adaptor.linear1.out",
                              "adaptor.linear2.out",
                              "adaptor.blocks.0.out",
                              "adaptor.out",
                              "dec.token_emb",
                              "dec.inputs_embeds.with_audio",
                              "dec.block.0.out",
                              "dec.block.1.out",
                              "dec.out_before_head",
                              "dec.logits_raw.prefill",
                              "dec.logits_raw.gen8"}) {
        // Each name is checked on its own, so one run lists all the stages that left no file.
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".f32"))) << name;
    }
    // The run's own features differ from torchaudio's in the last digits only.
    EXPECT_LT(relative_error(read_floats((dir / "dec.logits_raw.prefill.f32").string()),
                             reference().floats("logits.speech")),
              1e-3);
    // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace
} // namespace funasr_nano_test
