// The batched run against the serial offline run, clip by clip, on the CPU with flash attention; the
// clips it refuses, and the fall-backs to the serial path.

#include "batch_stretches.h"
#include "scoped_env.h"
#include "support.h"

#include <gtest/gtest.h>

namespace vr_test {
namespace {

using murmex_test::ScopedEnv;

// Runs several clips through run_batch and compares each text with a serial murmex_run on the same
// session or with stored reference tokens. The helper batch turns clips into pointer and count
// arrays and returns a copy of the session's results, so later serial runs cannot disturb them.
// Drafting is switched off in these parameters, so batched and serial runs decode under the same
// settings. Further tests cover null clips, a clip too long for the decoder, and a session without
// flash attention.
murmex_run_params by_step() {
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.spec_k_drafts = 0;
    return params;
}

// A null entry becomes a null sample pointer with a count of 0, which is how the tests put an
// invalid clip into a batch. The call as a whole is still expected to return OK, since refusals
// are reported per clip.
std::vector<murmex::UtteranceResult> batch(const Session & s, const std::vector<const std::vector<float> *> & clips) {
    std::vector<const float *> samples;
    std::vector<int> counts;
    for (const std::vector<float> * c : clips) {
        samples.push_back(c != nullptr ? c->data() : nullptr);
        counts.push_back(c != nullptr ? static_cast<int>(c->size()) : 0);
    }
    // Cleared first, so the returned vector cannot hold results of an earlier batch on this
    // session.
    inner(s).batch_results.clear();
    const murmex_status st =
        vr::run_batch(s.get(), samples.data(), counts.data(), static_cast<int>(clips.size()), by_step());
    EXPECT_EQ(st, MURMEX_STATUS_OK);
    return inner(s).batch_results;
}

// The first 32000 samples of the short clip, 2 s at 16 kHz. The vector is static, so the pointers
// the tests put in their clip lists stay valid.
const std::vector<float> & two_seconds() {
    static const std::vector<float> c(short_clip().begin(), short_clip().begin() + 32000);
    return c;
}

// Samples 8000 up to 24000, which is 16000 samples or 1 s, starting half a second into the clip.
// Its audio thus differs from the start of two_seconds.
const std::vector<float> & one_second() {
    static const std::vector<float> c(short_clip().begin() + 8000, short_clip().begin() + 24000);
    return c;
}

TEST(VoxtralRealtimeBatch, BatchedEqualsSerialAndTheReference) {
    Model m = load(model_path());
    ASSERT_NE(m, nullptr);
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    // Without flash attention the batch falls back to the serial path, and the comparison below
    // would set serial against serial.
    ASSERT_TRUE(inner(s).dec_flash);
    // The null clip sits between valid ones of different lengths, so the test also shows that
    // results keep the index of their clip when one is refused.
    const std::vector<const std::vector<float> *> clips = {&short_clip(), nullptr, &one_second(), &two_seconds()};
    const std::vector<murmex::UtteranceResult> results = batch(s, clips);
    ASSERT_EQ(results.size(), clips.size());
    EXPECT_GT(inner(s).kv_batched_n_seq, 1); // the batched road ran
    EXPECT_EQ(results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    // Index 1 is the refused clip and has no text to compare.
    for (size_t i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        ASSERT_EQ(results[i].status, MURMEX_STATUS_OK);
        const murmex_run_params params = by_step();
        // The serial run writes its text into the same session, which is why the comparison reads
        // the copied results on one side and the session on the other.
        ASSERT_EQ(murmex_run(s.get(), clips[i]->data(), static_cast<int>(clips[i]->size()), &params), MURMEX_STATUS_OK);
        EXPECT_EQ(results[i].raw_text, inner(s).raw_text);
        EXPECT_EQ(results[i].text, inner(s).text);
        ASSERT_EQ(results[i].segments.size(), 1u);
        // At 16 kHz a millisecond is 16 samples, so the single segment of the 32000-sample clip
        // must end at 2000 ms.
        EXPECT_EQ(results[i].segments[0].t1_ms, static_cast<int64_t>(clips[i]->size()) / 16);
    }
    // Clip 0 is also held against the stored tokens, so an error shared by the batched and serial
    // paths would still show.
    const std::vector<int32_t> expected = expected_tokens("tokens.short.30", inner(m).special.eos_id);
    EXPECT_EQ(results[0].raw_text, inner(m).vocab.decode(expected.data(), static_cast<int32_t>(expected.size())));
}

// Against the class's generate() on one padded batch of three stretches of the 40 s clip
// (tools/reference/voxtral_realtime_batch_reference.py): every utterance's text is the reference batch's
// tokens up to its own last audio token.
TEST(VoxtralRealtimeBatch, PaddedBatchEqualsTheReferenceBatch) {
    const test_support::GoldenFile reference_batch(golden("batch_reference.gguf"));
    ASSERT_TRUE(reference_batch.ok());
    const std::vector<int32_t> starts = reference_batch.ints("batch.starts");
    const std::vector<int32_t> counts = reference_batch.ints("batch.counts");
    const std::vector<const float *> first = murmex_test::batch_stretches(long_clip(), starts, counts);
    ASSERT_EQ(first.size(), 3u);
    std::vector<std::vector<float>> stretches;
    for (size_t i = 0; i < first.size(); ++i) {
        // The pointers lead into the long clip, while batch wants whole vectors, so each stretch
        // is copied out with its own count.
        stretches.emplace_back(first[i], first[i] + counts[i]);
    }
    Model m = load(model_path());
    ASSERT_NE(m, nullptr);
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    const std::vector<murmex::UtteranceResult> results =
        batch(s, {&stretches[0], &stretches[1], &stretches[2]});
    EXPECT_GT(inner(s).kv_batched_n_seq, 1); // the batched road ran
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(results[i].status, MURMEX_STATUS_OK);
        std::vector<int32_t> tokens = reference_batch.ints("tokens." + std::to_string(i));
        // A closing end token is taken off before decoding, since the result's text is compared
        // without it. A list holding nothing but that token is left as it is.
        if (tokens.size() > 1 && tokens.back() == inner(m).special.eos_id) {
            tokens.pop_back();
        }
        EXPECT_EQ(results[i].raw_text,
                  inner(m).vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size())));
    }
}

TEST(VoxtralRealtimeBatch, RefusedClipsCarryTheirStatus) {
    Model m = load(model_path());
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    // With no valid clip at all the batch still succeeds and returns one refused result per entry.
    const std::vector<murmex::UtteranceResult> empty = batch(s, {nullptr, nullptr});
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(empty[1].status, MURMEX_STATUS_INVALID_ARGUMENT);

    // A copy of the model with room for 100 decoder positions, so that the short clip no longer
    // fits while the one-second clip does.
    const std::string path = edited_model("cap100", {[](gguf_context * g) {
                                                        gguf_set_val_u32(g, "stt.voxtral_realtime.decoder.max_position_embeddings", 100);
                                                    },
                                                    {}, {}, {}});
    Model capped = load(path);
    ASSERT_NE(capped, nullptr);
    Session cs = open_session(capped.get());
    const std::vector<murmex::UtteranceResult> results = batch(cs, {&short_clip(), &one_second()});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, MURMEX_STATUS_INPUT_TOO_LONG); // 111 audio tokens over 100 positions
    // The refusal of the first clip must not spread to its neighbour.
    EXPECT_EQ(results[1].status, MURMEX_STATUS_OK);
}

TEST(VoxtralRealtimeBatch, OneClipOrNoFlashRunsSerially) {
    // Set before the model is loaded and the session opened, and kept in force until the end of
    // the test.
    ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    Model m = load(model_path());
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    const std::vector<murmex::UtteranceResult> results = batch(s, {&one_second(), &two_seconds()});
    // A null tensor here shows that the batched cache was never allocated, so the batch took the
    // serial path.
    EXPECT_EQ(inner(s).kv_batched.k, nullptr);
    ASSERT_EQ(results.size(), 2u);
    const murmex_run_params params = by_step();
    ASSERT_EQ(murmex_run(s.get(), two_seconds().data(), static_cast<int>(two_seconds().size()), &params),
              MURMEX_STATUS_OK);
    // The session holds the text of its latest run, the two-second clip, hence the comparison with
    // result 1.
    EXPECT_EQ(results[1].raw_text, inner(s).raw_text);
}

} // namespace
} // namespace vr_test
