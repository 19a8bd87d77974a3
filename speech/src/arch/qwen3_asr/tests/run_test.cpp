// The single-utterance run and the batched run: context, budget and window sizes, the statuses of a
// designed head, and the batched run agreeing with the serial one.

#include "child_process.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qwen3_asr_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

TEST(Qwen3AsrRunSizes, ContextBudgetAndWindow) {
    // A request of 0 means the model's own limit, and a larger request than that limit is cut down
    // to it.
    EXPECT_EQ(qa::run_context(0, 65536), 65536);
    EXPECT_EQ(qa::run_context(4096, 65536), 4096);
    EXPECT_EQ(qa::run_context(70000, 65536), 65536);
    // 80 ms per audio token: 13 tokens ask for 12.48 -> 12, below the floor of 256; 390 ask for 374.
    EXPECT_EQ(qa::generation_budget(80.0, 13, 65536, 100), 256);
    // 390 tokens of 80 ms last 31.2 s; at 12 output tokens per second that is 374.4, cut to 374.
    EXPECT_EQ(qa::generation_budget(80.0, 390, 65536, 500), 374);
    // A context of 800 with 500 positions taken leaves 300, which wins over the 374 asked for.
    EXPECT_EQ(qa::generation_budget(80.0, 390, 800, 500), 300); // the room left
    EXPECT_EQ(qa::generation_budget(0.0, 400, 65536, 10), 400); // no token duration: one per audio token
    EXPECT_EQ(qa::generation_budget(80.0, 0, 65536, 10), 256);
    // The prompt alone exceeds the context, so the budget is 0: neither negative nor lifted to the
    // floor of 256.
    EXPECT_EQ(qa::generation_budget(80.0, 13, 100, 200), 0);
    // An absurd token duration must end at the room left, without overflowing the integer result.
    EXPECT_EQ(qa::generation_budget(1e12, 1 << 24, 1 << 24, 0), 1 << 24);
    // The window grows to the next power of two, capped by the context: 556 gives 1024, 1260 gives
    // 2048, and 5000 would give 8192 but stops at 4096.
    EXPECT_EQ(qa::kv_window(300 + 256, 65536), 1024);
    EXPECT_EQ(qa::kv_window(900 + 360, 65536), 2048);
    EXPECT_EQ(qa::kv_window(5000, 4096), 4096);
    EXPECT_EQ(qa::kv_window((1 << 24) + 300, 1 << 25), 1 << 25);
}

// A small model whose output is known beforehand. The choice of `eos` sets the course of a run:
// with `id_a` the first token ends it, with `id_b` the end token never comes up and a guard or
// limit has to stop it.
struct Designed {
    explicit Designed(int eos, int n_ctx = 0, int max_positions = 4096) {
        SmallModel s;
        s.output_norm = 0.0f; // every logit 0: the first maximum, token 0, always wins
        s.eos = eos;
        s.max_positions = max_positions;
        file = std::make_unique<ModelFile>(s);
        model = load(file->path());
        // A failed load leaves the session empty, so the tests need to assert only on `session`.
        if (model) {
            session = open_session(model.get(), 1, n_ctx);
        }
    }
    // Members are destroyed in reverse order: the session goes before the model it was opened on,
    // and the file is removed last.
    std::unique_ptr<ModelFile> file;
    Model model;
    Session session;
};

// At most 32000 samples, which is 2 s at 16 kHz; a shorter recording is used whole.
const std::vector<float> & clip() {
    static const std::vector<float> c(speech().begin(),
                                      speech().begin() + std::min<size_t>(speech().size(), 32000));
    return c;
}

TEST(Qwen3AsrRun, EosFirstEndsAtOnceWithAnEmptyTranscript) {
    Designed d(id_a);
    ASSERT_TRUE(d.session);
    ASSERT_EQ(run(d.session, clip()), MURMEX_STATUS_OK);
    const qa::QwenAsrSession & s = inner(d.session);
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.raw_text, "");
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.truncated, 0);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t0_ms, 0);
    // For the full clip this is 32000 * 1000 / 16000 = 2000 ms: the one segment spans the whole
    // audio even though its text is empty.
    EXPECT_EQ(s.segments[0].t1_ms, static_cast<int64_t>(clip().size()) * 1000 / 16000);
    // The window fits the cache made with the session, which is kept.
    EXPECT_EQ(s.kv.capacity, 2048);
}

TEST(Qwen3AsrRun, RepeatingOutputMeetsTheGuard) {
    Designed d(id_b);
    ASSERT_TRUE(d.session);
    LogCapture logs;
    ASSERT_EQ(run(d.session, clip()), MURMEX_STATUS_OUTPUT_REPETITION);
    // The prefill's host argmax takes the first of the equal logits, ggml's in-graph argmax the last: the
    // repeats of that one are dropped, one copy kept.
    EXPECT_EQ(inner(d.session).text, "Aw31");
    EXPECT_EQ(inner(d.session).has_result, 1);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_WARN, "qwen3_asr run: output began repeating a 1-token block"));
}

TEST(Qwen3AsrRun, WithoutTheGuardTheBudgetCutsTheOutput) {
    // The guard reads its switch once per process: the run happens where nothing has read it yet.
    if (!murmex_test::in_fresh_process()) {
        const auto child = murmex_test::run_test_in_fresh_process({{"MURMEX_NO_REPETITION_GUARD", "1"}});
        ASSERT_EQ(child.exit_code, 0) << child.standard_error;
        return;
    }
    Designed d(id_b);
    ASSERT_TRUE(d.session);
    LogCapture logs;
    ASSERT_EQ(run(d.session, clip()), MURMEX_STATUS_OUTPUT_TRUNCATED);
    std::string expected = "A";
    // One "A" from the prefill and 255 copies of the last of the 32 pieces make 256 tokens. Two
    // seconds of audio ask for only about 24, so the floor of 256 is the budget.
    for (int i = 1; i < 256; ++i) {
        expected += "w31";
    }
    EXPECT_EQ(inner(d.session).text, expected);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_WARN, "qwen3_asr run: output truncated at 256 tokens"));
}

TEST(Qwen3AsrRun, PromptAndOutputRoomMustFitTheContext) {
    Designed probe(id_a);
    ASSERT_TRUE(probe.session);
    ASSERT_EQ(run(probe.session, clip()), MURMEX_STATUS_OK);
    // The small model's encoder output is 32 floats wide per token, so the division gives the
    // number of audio tokens. A change of `h` in SmallModel has to be followed here.
    const auto n_audio = static_cast<int>(inner(probe.session).encoder_out.size() / 32);
    const int prompt = n_audio + qa::fixed_prompt_tokens;
    // Room for the prompt and the smallest budget of 256 is just enough.
    Designed fits(id_a, prompt + 256);
    ASSERT_TRUE(fits.session);
    EXPECT_EQ(run(fits.session, clip()), MURMEX_STATUS_OK);
    // One position less is refused before decoding, although this model would end at its first
    // token.
    Designed tight(id_a, prompt + 255);
    ASSERT_TRUE(tight.session);
    LogCapture logs;
    EXPECT_EQ(run(tight.session, clip()), MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr run: input too long \xE2\x80\x94 " +
                                                    std::to_string(n_audio) + " audio + 15 prompt tokens"));
}

TEST(Qwen3AsrRun, BadLanguageAbortAndFlashSwitch) {
    Designed d(id_a);
    ASSERT_TRUE(d.session);
    LogCapture logs;
    EXPECT_EQ(run(d.session, clip(), "EN"), MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
    qa::QwenAsrSession & s = inner(d.session);
    // A nonzero return asks for the abort. The callback is cleared afterwards so that it cannot
    // act on later runs of this session.
    s.abort_callback = [](void *) { return 1; };
    EXPECT_EQ(run(d.session, clip()), MURMEX_STATUS_ABORTED);
    EXPECT_EQ(s.aborted, 1);
    s.abort_callback = nullptr;
    EXPECT_TRUE(s.flash_decoder);
    EXPECT_FALSE(s.flash_encoder);
    // The switch must be in place before the session is opened, since the flag is already decided
    // when the next line but one checks it.
    const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const Session plain = open_session(d.model.get());
    EXPECT_FALSE(inner(plain).flash_decoder);
    EXPECT_EQ(run(plain, clip()), MURMEX_STATUS_OK);
}

// Three utterances of mixed length with an empty one and one too long for the context.
struct BatchInput {
    std::vector<std::vector<float>> audio;
    // These point into `audio`, so the struct has to stay alive and unchanged for as long as a
    // batch call uses them.
    std::vector<const float *> pointers;
    std::vector<int> counts;
    BatchInput() {
        const std::vector<float> & a = speech();
        // Lengths of 1 s, 0 s, 3.5 s and 1.6 s. The recording must hold at least 56000 samples, or
        // the third utterance is shortened and may no longer be too long.
        for (size_t n : {size_t{16000}, size_t{0}, size_t{56000}, size_t{25600}}) {
            audio.emplace_back(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(n, a.size())));
        }
        for (const auto & v : audio) {
            pointers.push_back(v.data());
            counts.push_back(static_cast<int>(v.size()));
        }
    }
};

// Runs the same input through either path and returns a copy of the results, so two calls on one
// session can be compared.
std::vector<murmex::UtteranceResult> batch(const Session & s, bool serial, const char * prompt = nullptr) {
    const BatchInput in;
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.prompt = prompt;
    // Cleared first so that results of an earlier call on this session cannot mix with the new
    // ones.
    inner(s).batch_results.clear();
    const int n = static_cast<int>(in.audio.size());
    const murmex_status st =
        serial ? qa::run_batch_serial(s.get(), in.pointers.data(), in.counts.data(), n, params)
               : qa::run_batch(s.get(), in.pointers.data(), in.counts.data(), n, params);
    // Utterances that fail carry their own status; the batch as a whole still reports success.
    EXPECT_EQ(st, MURMEX_STATUS_OK);
    return inner(s).batch_results;
}

TEST(Qwen3AsrBatch, BatchedRunAgreesWithTheSerialOne) {
    const Model model = load(golden("qwen3_asr.gguf"));
    ASSERT_TRUE(model);
    // 300 positions: 13 and 21 audio tokens fit, 46 do not.
    const Session s = open_session(model.get(), 1, 300);
    ASSERT_TRUE(s);
    LogCapture logs;
    const std::vector<murmex::UtteranceResult> batched = batch(s, false);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "qwen3_asr run_batch: utterance 2 input too long"));
    // Equal texts alone would not show which path ran; a batched cache proves the run did not fall
    // back to the serial one.
    ASSERT_NE(inner(s).batch_kv.k, nullptr);
    const ggml_backend_buffer_t cache = inner(s).batch_kv.buffer;
    const std::vector<murmex::UtteranceResult> serial = batch(s, true);
    ASSERT_EQ(batched.size(), 4u);
    ASSERT_EQ(serial.size(), 4u);
    // -1 marks the utterances that must give a result; their status is only required to match the
    // serial run's.
    const int32_t expected[] = {-1, MURMEX_STATUS_INVALID_ARGUMENT, MURMEX_STATUS_INPUT_TOO_LONG, -1};
    for (size_t i = 0; i < batched.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batched[i].status, serial[i].status);
        if (expected[i] >= 0) {
            EXPECT_EQ(batched[i].status, expected[i]);
            EXPECT_EQ(batched[i].has_result, 0);
            continue;
        }
        EXPECT_EQ(batched[i].has_result, 1);
        EXPECT_FALSE(batched[i].raw_text.empty());
        EXPECT_EQ(batched[i].raw_text, serial[i].raw_text);
        EXPECT_EQ(batched[i].text, serial[i].text);
        ASSERT_EQ(batched[i].segments.size(), 1u);
        EXPECT_EQ(batched[i].segments[0].t1_ms, serial[i].segments[0].t1_ms);
    }
    // The same batch size and window reuse the batched cache.
    batch(s, false);
    EXPECT_EQ(inner(s).batch_kv.buffer, cache);
}

TEST(Qwen3AsrBatch, AContextThatLeavesAnUtteranceNoRoomSendsTheBatchToTheSerialPath) {
    const Model model = load(golden("qwen3_asr.gguf"));
    ASSERT_TRUE(model);
    const Session s = open_session(model.get(), 1, 300);
    ASSERT_TRUE(s);
    // About 25 tokens: within the 29 the batch allows before the audio, past what 13 audio tokens leave.
    const char * prompt =
        "the quick brown fox jumps over the lazy dog and a speech recogniser turns sound into text";
    // Of 300 positions, 256 for output and 15 fixed tokens leave 29. Beside 13 audio tokens only
    // 16 remain for the prompt text, so about 25 do not fit.
    const std::vector<murmex::UtteranceResult> batched = batch(s, false, prompt);
    // No batched cache was made, so the fallback was chosen before any batched decoding.
    EXPECT_EQ(inner(s).batch_kv.k, nullptr);
    const std::vector<murmex::UtteranceResult> serial = batch(s, true, prompt);
    ASSERT_EQ(batched.size(), serial.size());
    for (size_t i = 0; i < batched.size(); ++i) {
        EXPECT_EQ(batched[i].status, serial[i].status) << i;
        EXPECT_EQ(batched[i].raw_text, serial[i].raw_text) << i;
    }
}

TEST(Qwen3AsrBatch, WithoutDecoderFlashTheBatchRunsSerially) {
    // Set before the session is opened, because opening it fixes whether the decoder uses flash
    // attention.
    const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const Model model = load(golden("qwen3_asr.gguf"));
    ASSERT_TRUE(model);
    const Session s = open_session(model.get(), 1, 300);
    ASSERT_TRUE(s);
    const std::vector<murmex::UtteranceResult> results = batch(s, false);
    EXPECT_EQ(inner(s).batch_kv.k, nullptr);
    ASSERT_EQ(results.size(), 4u);
    // The fallback still reports the empty and the overlong utterance one by one.
    EXPECT_EQ(results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[2].status, MURMEX_STATUS_INPUT_TOO_LONG);
}

} // namespace
} // namespace qwen3_asr_test
