// The single and the batch run: generation limits, refusals, how a decode ends, the KV cache's growth,
// tensor dumps, and the batch against single runs.
#include "support.h"

#include "batch_stretches.h"
#include "log_capture.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

namespace canary_qwen_test {
namespace {

// Repeats the test recording end to end until it covers s seconds at 16000 samples per second,
// then cuts off the surplus: 1.0 gives 16000 samples. speech() must not be empty, or the loop
// would never reach n.
std::vector<float> seconds(double s) {
    std::vector<float> out;
    const auto n = static_cast<size_t>(s * 16000.0);
    while (out.size() < n) {
        out.insert(out.end(), speech().begin(), speech().end());
    }
    out.resize(n);
    return out;
}

// Checks the limits as plain arithmetic, without a model. The expected budgets fit 12 tokens per
// second of audio, raised to at least 256 and then held to cap - t_prompt. At 80 ms a frame, 375
// frames are 30 s and give 360; 25 frames are 2 s, where 24 is raised to 256; 1500 frames would
// give 1440, but 2048 - 1513 leaves 535. A prompt longer than the cap gives 0, not a negative
// number.
TEST(CanaryQwenRun, GenerationLimits) {
    struct Budget {
        int64_t t_audio, cap, t_prompt;
        int32_t budget;
    };
    // 30 s, 2 s and 120 s of audio with 13 prompt tokens around it.
    for (const Budget b : {Budget{375, 2048, 388, 360}, Budget{25, 2048, 38, 256}, Budget{1500, 2048, 1513, 535},
                           Budget{1500, 1600, 1513, 87}, Budget{10, 100, 200, 0}}) {
        EXPECT_EQ(cq::generation_budget(80.0, b.t_audio, b.cap, b.t_prompt), b.budget) << b.t_audio;
    }
    EXPECT_EQ(cq::generation_budget(0.0, 300, 2048, 313), 300); // no frame duration: T_audio itself
    // The product is far beyond int32_t and the 2^40 cap does not hold it back, so the result has
    // to saturate instead of wrapping.
    EXPECT_EQ(cq::generation_budget(1e12, 1 << 24, int64_t{1} << 40, 0), std::numeric_limits<int32_t>::max());
    struct Window {
        int64_t need, cap;
        int32_t n;
    };
    // The expected sizes are the next power of two, held to the cap: 556 gives 1024, and 2100
    // gives 4096 under a cap of 8192 but 2048 under a cap of 2048. The last case checks that a
    // 64-bit need is not narrowed before it is compared.
    for (const Window w : {Window{556, 2048, 1024}, Window{2100, 2048, 2048}, Window{2100, 8192, 4096},
                           Window{300, 300, 300}, Window{int64_t{1} << 40, std::numeric_limits<int32_t>::max(),
                                                         std::numeric_limits<int32_t>::max()}}) {
        EXPECT_EQ(cq::kv_positions(w.need, w.cap), w.n) << w.need;
    }
    // A request of 0 takes the model's own 2048 positions, a smaller request is kept, and a larger
    // one is cut to what the model has.
    for (const auto & [n_ctx, cap] : {std::pair{0, 2048}, std::pair{300, 300}, std::pair{2048, 2048}, std::pair{4096, 2048}}) {
        EXPECT_EQ(cq::context_cap(n_ctx, 2048), cap) << n_ctx;
    }
}

TEST(CanaryQwenRun, TooLongInputIsRefusedBeforeDecoding) {
    SmallModel s;
    s.max_positions = 300; // 3 s: 38 frames + 45 prompt tokens + 256 > 300
    const ModelFile file(s);
    const Model m = load(file.path());
    ASSERT_NE(m, nullptr);
    const Session session = open_session(m.get());
    murmex_test::LogCapture log;
    EXPECT_EQ(run(session, speech()), MURMEX_STATUS_INPUT_TOO_LONG);
    // The needed 339 includes the 256-token floor of the budget, so the refusal rests on the room
    // reserved for output, not on how many tokens a decode would really produce.
    EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "38 audio + 45 prompt tokens leave no room for output within the "
                                               "300-token context (need 339)"));
    EXPECT_EQ(inner(session).has_result, 0);
}

// With the output norm at 0 the decode picks token 0 at every step, so the two halves differ only
// in the end id: 0 ends the decode at once, while the default 257 is never picked.
TEST(CanaryQwenRun, HowADecodeEnds) {
    {
        SmallModel s;
        s.output_norm = 0.0f; // every logit 0: token 0, which is the end id here
        s.eos = 0;
        const ModelFile file(s);
        const Model m = load(file.path());
        const Session session = open_session(m.get());
        EXPECT_EQ(run(session, speech()), MURMEX_STATUS_OK);
        EXPECT_STREQ(murmex_full_text(session.get()), "");
        EXPECT_EQ(inner(session).truncated, 0);
        ASSERT_EQ(inner(session).segments.size(), 1u);
        // Even an empty text gets one segment over the whole recording. Its end comes from the
        // sample count, at 16 samples per millisecond.
        EXPECT_EQ(inner(session).segments[0].t1_ms, 3012);
    }
    SmallModel s;
    s.output_norm = 0.0f; // token 0 forever: the guard stops it
    const ModelFile file(s);
    const Model m = load(file.path());
    const Session session = open_session(m.get());
    murmex_test::LogCapture log;
    EXPECT_EQ(run(session, speech()), MURMEX_STATUS_OUTPUT_REPETITION);
    // A stop by the guard sets both flags and still keeps the result; a stop by the budget, in the
    // next test, sets truncated alone.
    EXPECT_EQ(inner(session).truncated, 1);
    EXPECT_EQ(inner(session).repetition, 1);
    EXPECT_EQ(inner(session).has_result, 1);
}

TEST(CanaryQwenRun, BudgetStopKeepsThePartialResult) {
    // The repetition guard reads its switch once per process.
    if (!in_fresh_process()) {
        // The parent only starts a child that runs this same test with the guard off, and takes
        // its exit code as the verdict. It must return here, because its own process may already
        // have read the switch.
        EXPECT_EQ(rerun_in_fresh_process({"MURMEX_NO_REPETITION_GUARD=1"}), 0);
        return;
    }
    SmallModel s;
    s.output_norm = 0.0f;
    const ModelFile file(s);
    const Model m = load(file.path());
    const Session session = open_session(m.get());
    murmex_test::LogCapture log;
    EXPECT_EQ(run(session, seconds(1.0)), MURMEX_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(inner(session).truncated, 1);
    EXPECT_EQ(inner(session).repetition, 0);
    EXPECT_EQ(inner(session).has_result, 1);
    EXPECT_EQ(inner(session).segments.size(), 1u);
    // One second of audio asks for 12 tokens, so the floor of 256 is the budget. Token 0 is never
    // the end id and the guard is off, so the decode runs right up to it.
    EXPECT_TRUE(log.contains(MURMEX_LOG_WARN, "output truncated at 256 tokens"));
}

TEST(CanaryQwenRun, CacheGrowsOnlyWhenARunNeedsMore) {
    SmallModel s;
    // The default of 2048 positions would cap the cache and leave no room for the growth this test
    // looks for.
    s.max_positions = 8192;
    s.output_norm = 0.0f;
    const ModelFile file(s);
    const Model m = load(file.path());
    const Session session = open_session(m.get());
    // A reference, so it follows the session's cache when that is replaced, while first and grown
    // keep the old tensor pointers for comparison.
    const cq::KvCache & kv = inner(session).kv;
    const ggml_tensor * first = kv.k;
    EXPECT_EQ(run(session, speech()), MURMEX_STATUS_OUTPUT_REPETITION); // needs 1024
    EXPECT_EQ(kv.k, first);
    EXPECT_EQ(kv.capacity, 2048);
    // 90 s: 1125 frames, budget 1080, 2250 positions.
    EXPECT_EQ(run(session, seconds(90.0)), MURMEX_STATUS_OUTPUT_REPETITION);
    // 1125 audio frames, 45 prompt tokens and the budget of 1080 make the 2250 positions, and the
    // next power of two is 4096. The need counts the whole budget, so a decode that the guard
    // stops early grows the cache just the same.
    EXPECT_EQ(kv.capacity, 4096);
    const ggml_tensor * grown = kv.k;
    // A short run after a long one keeps the larger cache: it neither shrinks nor is allocated
    // again.
    EXPECT_EQ(run(session, speech()), MURMEX_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(kv.k, grown);
    EXPECT_EQ(kv.capacity, 4096);
}

TEST(CanaryQwenRun, DumpingComputesEveryPositionAndKeepsTheLastRow) {
    // The dump directory is read once per process.
    const std::string dir = (std::filesystem::path(::testing::TempDir()) / "canary_qwen_dump").string();
    if (!in_fresh_process()) {
        // Clearing the directory first keeps files of an earlier run from satisfying the existence
        // checks in the child.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        EXPECT_EQ(rerun_in_fresh_process({"MURMEX_DUMP_DIR=" + dir, "MURMEX_NO_FLASH=1"}), 0);
        std::filesystem::remove_all(dir);
        return;
    }
    const Model m = load(golden("canary_qwen.gguf"));
    const Session session = open_session(m.get(), 1);
    run(session, speech());
    for (const char * name : {"enc.mel.in", "enc.pos_emb", "enc.block.0.out", "enc.block.1.out", "enc.final",
                              "perception.proj.out", "dec.audio_injected", "dec.out_before_head",
                              "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + name + ".f32")) << name;
    }
    // Every position through the last layer, the logits from the last row: the same as the reference.
    std::ifstream in(dir + "/dec.logits_raw.gen0.f32", std::ios::binary);
    std::vector<float> logits(static_cast<size_t>(inner(m).hparams.vocab_size));
    in.read(reinterpret_cast<char *>(logits.data()), static_cast<std::streamsize>(logits.size() * sizeof(float)));
    ASSERT_TRUE(in.good());
    // Turns the raw logits into log-probabilities, the form the reference is compared in.
    // Subtracting the largest logit first keeps every exponent at or below 0, so std::exp cannot
    // overflow.
    double top = -INFINITY;
    double sum = 0.0;
    for (float v : logits) {
        top = std::max(top, static_cast<double>(v));
    }
    for (float v : logits) {
        sum += std::exp(v - top);
    }
    for (float & v : logits) {
        v = static_cast<float>(v - top - std::log(sum));
    }
    const Golden g(golden("reference.gguf"));
    EXPECT_LT(relative_error(logits.data(), g.floats("f32.logits").data(), logits.size()), 1e-4);
}

// The pointers refer to the buffers inside audio. Moving an Inputs keeps them valid, but a copy
// would still point into the original.
struct Inputs {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> pointers;
    std::vector<int> counts;
};

// Builds the parallel arrays that run_batch takes, with lengths in seconds. A length of 0 becomes
// a null pointer with a count of 0, which the tests use as the invalid utterance.
Inputs inputs(const std::vector<double> & lengths) {
    Inputs in;
    for (double s : lengths) {
        in.audio.push_back(s > 0 ? seconds(s) : std::vector<float>{});
    }
    for (const auto & a : in.audio) {
        in.pointers.push_back(a.empty() ? nullptr : a.data());
        in.counts.push_back(static_cast<int>(a.size()));
    }
    return in;
}

// Runs a batch on the session and returns a copy of its records, so later runs on the same session
// cannot change them. The call itself must return OK even when single utterances are refused;
// their outcome is in each record's status.
std::vector<murmex::UtteranceResult> batch(const Session & s, const Inputs & in) {
    inner(s).batch_results.clear();
    murmex_run_params params;
    murmex_run_params_init(&params);
    EXPECT_EQ(cq::run_batch(s.get(), in.pointers.data(), in.counts.data(), static_cast<int>(in.counts.size()), params),
              MURMEX_STATUS_OK);
    return inner(s).batch_results;
}

TEST(CanaryQwenBatch, MatchesSingleRunsAndKeepsPerUtteranceStatuses) {
    const Model m = load(golden("canary_qwen.gguf"));
    ASSERT_NE(m, nullptr);
    // A 300-token context: 1 s and 2 s fit, 3 s (51 prompt tokens + 256) does not.
    const Session s = open_session(m.get(), 1, 300);
    const Inputs in = inputs({1.0, 0.0, 3.0, 2.0});
    murmex_test::LogCapture log;
    const std::vector<murmex::UtteranceResult> results = batch(s, in);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, "canary_qwen run_batch: utterance 2 input too long"));
    EXPECT_EQ(results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[1].has_result, 0);
    EXPECT_EQ(results[2].status, MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(results[0].mel_us, results[3].mel_us); // the batch's times shared by the two decoded
    // The cache counts all four utterances of the batch, although only two of them are decoded.
    EXPECT_EQ(inner(s).batch_kv_batch, 4);
    const ggml_tensor * cache = inner(s).batch_kv.k;
    for (const size_t i : {size_t{0}, size_t{3}}) {
        // The single runs use the same session, so the cache check after the loop also shows that
        // they leave the batch's cache alone.
        const murmex_status single = run(s, in.audio[i]);
        ASSERT_TRUE(results[i].has_result) << i;
        // Every budget here is 256 (the batch's from its longest prompt, 38 tokens, within 300; the single
        // runs' from their own), so even decodes that reach it agree. With budgets that differ only the
        // decodes ending before both would.
        EXPECT_EQ(results[i].status, single) << i;
        EXPECT_EQ(results[i].text, murmex_full_text(s.get())) << i;

        EXPECT_EQ(results[i].segments.at(0).t1_ms, in.counts[i] / 16);
    }
    batch(s, in); // same size and window: the cache is reused
    EXPECT_EQ(inner(s).batch_kv.k, cache);
    // A smaller batch does not run in the larger cache: the batch size follows the new count.
    batch(s, inputs({1.0, 2.0}));
    EXPECT_EQ(inner(s).batch_kv_batch, 2);
}

// Against the composition of the makers' classes on one padded, masked batch (NeMo's preprocessor with the
// lengths, ParakeetEncoder with its attention mask, Qwen3ForCausalLM.generate over left-padded prompts;
// tools/reference/canary_qwen_batch_reference.py): each utterance's raw text begins with the reference
// batch's greedy tokens.
TEST(CanaryQwenBatch, PaddedBatchBeginsWithTheReferenceBatchTokens) {
    // The repetition guard reads its switch once per process.
    if (!in_fresh_process()) {
        EXPECT_EQ(rerun_in_fresh_process({"MURMEX_NO_REPETITION_GUARD=1"}), 0);
        return;
    }
    const Golden reference_batch(golden("batch_reference.gguf"));
    ASSERT_TRUE(reference_batch.ok());
    const std::vector<int32_t> starts = reference_batch.ints("batch.starts");
    const std::vector<int32_t> counts = reference_batch.ints("batch.counts");
    const std::vector<const float *> samples = murmex_test::batch_stretches(speech(), starts, counts);
    ASSERT_EQ(samples.size(), 3u);
    const Model m = load(golden("canary_qwen.gguf"));
    ASSERT_NE(m, nullptr);
    const Session s = open_session(m.get(), 1);
    murmex_run_params params;
    murmex_run_params_init(&params);
    ASSERT_EQ(cq::run_batch(s.get(), samples.data(), counts.data(), 3, params), MURMEX_STATUS_OK);
    // Shows that the three were decoded together. In the fallback, where utterances run alone, the
    // batch cache is never created.
    EXPECT_EQ(inner(s).batch_kv_batch, 3); // the batched road
    const std::vector<murmex::UtteranceResult> & results = inner(s).batch_results;
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<int32_t> tokens = reference_batch.ints("tokens." + std::to_string(i));
        // The records hold text, not ids, so the reference tokens are decoded with the model's
        // vocabulary first. Only the beginning is compared, since the run may go on past the
        // reference; a shorter text fails.
        const std::string want = inner(m).vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
        EXPECT_EQ(results[i].raw_text.substr(0, want.size()), want);
    }
}

TEST(CanaryQwenBatch, AllTooLongGivesStatusRecordsOnly) {
    const Model m = load(golden("canary_qwen.gguf"));
    // With 260 positions the 256-token floor leaves 4 for the prompt, which is less than the 13
    // text tokens alone, so no length of audio fits.
    const Session s = open_session(m.get(), 1, 260);
    const std::vector<murmex::UtteranceResult> results = batch(s, inputs({1.0, 2.0}));
    ASSERT_EQ(results.size(), 2u);
    for (const auto & r : results) {
        EXPECT_EQ(r.status, MURMEX_STATUS_INPUT_TOO_LONG);
        EXPECT_EQ(r.has_result, 0);
    }
}

// Unlike the repetition guard's switch, this one is set inside the running process, before the
// model is loaded. The 3 s utterance needs 38 + 45 + 256 = 339 positions, over the 330 given.
// Records keep the input order, and the batch cache is never allocated.
TEST(CanaryQwenBatch, WithoutFlashEveryUtteranceRunsAlone) {
    const murmex_test::ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    SmallModel sm;
    sm.output_norm = 0.0f;
    const ModelFile file(sm);
    const Model m = load(file.path());
    const Session s = open_session(m.get(), 1, 330); // 1 s fits, 3 s does not
    const std::vector<murmex::UtteranceResult> results = batch(s, inputs({1.0, 0.0, 3.0}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].status, MURMEX_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[2].status, MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(inner(s).batch_kv.k, nullptr);
}

} // namespace
} // namespace canary_qwen_test
