// The batch run against single runs of the same utterances: one padded, masked pass for every head kind,
// the sequential fallbacks for an invalid entry and for long audio on a model with a VAD head.
#include "longform_helpers.h"

#include <gtest/gtest.h>

namespace {

using namespace parakeet_test;
namespace pk = murmex::parakeet;

// 1, 3 and 7 s: the test sentence cut short, whole, and twice with a pause between.
std::vector<std::vector<float>> utterances() {
    const std::vector<float> fox = fox_speech();
    std::vector<float> seven = fox;
    // 8000 zeros at 16000 samples a second make a pause of half a second.
    seven.resize(seven.size() + 8000, 0.0f);
    seven.insert(seven.end(), fox.begin(), fox.end());
    // Cuts the tail or pads it with zeros, so the length is 112000 samples whatever the two
    // sentences add up to.
    seven.resize(7 * 16000);
    return {std::vector<float>(fox.begin(), fox.begin() + 16000),
            std::vector<float>(fox.begin(), fox.begin() + 48000), seven};
}

// Gives the expected values for the batch tests: the utterances go one after another through
// murmex_run in a single session, and a snapshot is taken before the next run uses that session
// again.
std::vector<Snapshot> single_runs(murmex_model * model, const std::vector<const float *> & samples,
                                  const std::vector<int> & counts, int timestamps) {
    std::vector<Snapshot> out;
    SessionPtr session = new_session(model);
    for (size_t i = 0; i < samples.size(); ++i) {
        const murmex_run_params rp = run_params(timestamps);
        // A null entry is not run but still gets a default snapshot, so that out[i] keeps
        // belonging to samples[i].
        if (samples[i] == nullptr) {
            out.emplace_back();
            continue;
        }
        // EXPECT, because a gtest ASSERT returns without a value and so does not compile in a
        // function that returns one.
        EXPECT_EQ(murmex_run(session.get(), samples[i], counts[i], &rp), MURMEX_STATUS_OK);
        out.push_back(snapshot(*session));
    }
    return out;
}

// Calls the internal batch entry point with the counts and samples of equally long vectors. The
// language is a borrowed pointer that has to last for the call; null leaves it unset.
murmex_status batch_run(const SessionPtr & session, const std::vector<const float *> & samples,
                        const std::vector<int> & counts, int timestamps, const char * language = nullptr) {
    murmex_run_params rp = run_params(timestamps);
    rp.language = language;
    // Emptied first, so that entries found after a refused or aborted call cannot be left over
    // from an earlier one.
    internals(session).batch_results.clear();
    return pk::run_batch(session.get(), samples.data(), counts.data(), static_cast<int>(samples.size()), rp);
}

// A head variant to run: the fixture's options, and an optional edit of the model file's metadata
// for what the options don't cover. An empty function means no edit.
struct Case {
    const char * label;
    FixtureOptions options;
    std::function<void(test_support::GgufWriter &)> edit;
};

// The first and last cases both use the default options; the last differs in its length masking
// string alone, so it puts the other masking through the same comparison.
std::vector<Case> head_cases() {
    FixtureOptions rnnt, ctc;
    rnnt.head = "rnnt";
    ctc.head = "ctc";
    return {
        {"tdt", {}, {}},
        {"rnnt", rnnt, {}},
        {"ctc", ctc, {}},
        {"kestrel",
         {},
         [](test_support::GgufWriter & w) { w.set_str("stt.parakeet.encoder.length_masking", "kestrel"); }},
    };
}

// The utterances differ in length, 1, 3 and 7 s, so the shorter ones are padded. If padding leaked
// into an utterance, its snapshot would differ from that of its single run.
TEST(ParakeetBatch, PaddedBatchGivesTheSingleRunsOfEveryHead) {
    const std::vector<std::vector<float>> audio = utterances();
    std::vector<const float *> samples;
    std::vector<int> counts;
    for (const auto & a : audio) {
        // Points into audio, which therefore has to outlive both the single runs and the batch.
        samples.push_back(a.data());
        counts.push_back(static_cast<int>(a.size()));
    }
    for (const Case & c : head_cases()) {
        SCOPED_TRACE(c.label);
        murmex_status status = MURMEX_STATUS_OK;
        ModelPtr model = load_fixture(c.options, status, c.edit);
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        const std::vector<Snapshot> single =
            single_runs(model.get(), samples, counts, MURMEX_TIMESTAMPS_TOKEN);
        // A session of its own, so nothing the single runs left behind can help the batch to
        // agree.
        SessionPtr session = new_session(model.get());
        ASSERT_EQ(batch_run(session, samples, counts, MURMEX_TIMESTAMPS_TOKEN), MURMEX_STATUS_OK);
        const auto & results = internals(session).batch_results;
        ASSERT_EQ(results.size(), audio.size());
        // Counts tokens over the whole batch, because a model that emits nothing would make every
        // comparison hold. One silent utterance is allowed, a silent batch is not.
        size_t tokens = 0;
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE("utterance " + std::to_string(i));
            EXPECT_EQ(results[i].status, MURMEX_STATUS_OK);
            expect_same(snapshot(results[i]), single[i]);
            tokens += results[i].tokens.size();
        }
        EXPECT_GT(tokens, 0u);
    }
}

// A batch of one must not slip into the one-by-one path. Equal results can't show which path ran,
// so the test also uses an unknown language, which the two paths report differently.
TEST(ParakeetBatch, OneUtteranceTakesTheBatchedPass) {
    const std::vector<std::vector<float>> audio = utterances();
    FixtureOptions o;
    // Gives the fixture a prompt dictionary, against which the language is looked up.
    o.prompt = true;
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(o, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const std::vector<const float *> samples = {audio[2].data()};
    const std::vector<int> counts = {static_cast<int>(audio[2].size())};
    SessionPtr session = new_session(model.get());
    ASSERT_EQ(batch_run(session, samples, counts, MURMEX_TIMESTAMPS_WORD, "de-DE"), MURMEX_STATUS_OK);
    ASSERT_EQ(internals(session).batch_results.size(), 1u);
    // The batch results stay in the first session, so the single run gets another and both can be
    // compared afterwards.
    SessionPtr single = new_session(model.get());
    murmex_run_params rp = run_params(MURMEX_TIMESTAMPS_WORD);
    rp.language = "de-DE";
    ASSERT_EQ(murmex_run(single.get(), samples[0], counts[0], &rp), MURMEX_STATUS_OK);
    expect_same(snapshot(internals(session).batch_results[0]), snapshot(*single));
    // The batched pass refuses an unknown language for the whole call, naming itself; one at a time it
    // would have been a per-utterance status.
    murmex_test::LogCapture log;
    EXPECT_EQ(batch_run(session, samples, counts, MURMEX_TIMESTAMPS_WORD, "fr-FR"),
              MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
    // batch_run emptied the list before the call, so this shows that the refused call added no
    // entry, not even one with an error status.
    EXPECT_TRUE(internals(session).batch_results.empty());
    EXPECT_TRUE(log.contains("parakeet run_batch: language \"fr-FR\" not in prompt dictionary"));
}

// One bad entry must not fail the call: its own status says invalid argument, while the utterances
// before and after it decode as they would alone.
TEST(ParakeetBatch, ANullEntryRunsTheBatchOneByOne) {
    const std::vector<std::vector<float>> audio = utterances();
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture({}, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    // The null entry sits in the middle, so a run that stopped there would miss the last
    // utterance. Its count is 100, which leaves the pointer as the thing that is wrong with it.
    const std::vector<const float *> samples = {audio[0].data(), nullptr, audio[2].data()};
    const std::vector<int> counts = {static_cast<int>(audio[0].size()), 100,
                                     static_cast<int>(audio[2].size())};
    const std::vector<Snapshot> single = single_runs(model.get(), samples, counts, MURMEX_TIMESTAMPS_TOKEN);
    SessionPtr session = new_session(model.get());
    ASSERT_EQ(batch_run(session, samples, counts, MURMEX_TIMESTAMPS_TOKEN), MURMEX_STATUS_OK);
    const auto & results = internals(session).batch_results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].status, MURMEX_STATUS_OK);
    EXPECT_EQ(results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[1].has_result, 0);
    EXPECT_TRUE(results[1].text.empty());
    EXPECT_EQ(results[2].status, MURMEX_STATUS_OK);
    // Entry 1 is left out, since single[1] is a placeholder and not the outcome of a run.
    expect_same(snapshot(results[0]), single[0]);
    expect_same(snapshot(results[2]), single[2]);
    // Bad arguments for the whole call.
    EXPECT_EQ(pk::run_batch(session.get(), nullptr, counts.data(), 3, run_params(0)),
              MURMEX_STATUS_INVALID_ARGUMENT);
    // Zero utterances are refused as well, even with valid arrays.
    EXPECT_EQ(pk::run_batch(session.get(), samples.data(), counts.data(), 0, run_params(0)),
              MURMEX_STATUS_INVALID_ARGUMENT);
}

// Adds a 34 s recording to the three short ones. The results must equal the single runs for all
// four, and the log shows how many of them went through the long-form path.
TEST(ParakeetBatch, LongAudioWithAVadHeadRunsAllOneByOneAndOnlyItLongForm) {
    std::vector<std::vector<float>> audio = utterances();
    audio.push_back(speech_with_pauses(34.0));
    FixtureOptions o;
    o.vad = true;
    o.vad_constant = true;
    o.vad_bias = 10.0f;
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(o, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    std::vector<const float *> samples;
    std::vector<int> counts;
    for (const auto & a : audio) {
        samples.push_back(a.data());
        counts.push_back(static_cast<int>(a.size()));
    }
    const std::vector<Snapshot> single = single_runs(model.get(), samples, counts, MURMEX_TIMESTAMPS_SEGMENT);
    // Makes sure the fixture really splits the long recording; unsplit, it would leave the
    // long-form path untested.
    ASSERT_EQ(single[3].segments.size(), 2u); // 30 s and 4 s pieces
    SessionPtr session = new_session(model.get());
    // Opened after the single runs, so that the count below covers the batch alone.
    murmex_test::LogCapture log;
    ASSERT_EQ(batch_run(session, samples, counts, MURMEX_TIMESTAMPS_SEGMENT), MURMEX_STATUS_OK);
    // Exactly one such line for four utterances: the long one was cut up and the three short ones
    // were not.
    EXPECT_EQ(log.count_containing("parakeet long-form: 1 scan blocks, 2 segments"), 1);
    const auto & results = internals(session).batch_results;
    ASSERT_EQ(results.size(), audio.size());
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE("utterance " + std::to_string(i));
        EXPECT_EQ(results[i].status, MURMEX_STATUS_OK);
        expect_same(snapshot(results[i]), single[i]);
    }
}

// The callback asks for a stop at its second call. The call must then return the aborted status,
// set the session's flag and leave one entry for the two utterances.
TEST(ParakeetBatch, AbortStopsTheBatch) {
    const std::vector<std::vector<float>> audio = utterances();
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture({}, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const std::vector<const float *> samples = {audio[0].data(), audio[1].data()};
    const std::vector<int> counts = {static_cast<int>(audio[0].size()), static_cast<int>(audio[1].size())};
    SessionPtr session = new_session(model.get());
    // Static, so that the lambda can count without a capture.
    static int calls = 0;
    // The initialiser of a static runs once per process, so a repeated run of the test needs this
    // reset.
    calls = 0;
    // True at the second call alone: a third would get 0 again, so the batch has to act on the one
    // request it sees.
    internals(session).abort_callback = [](void *) { return ++calls == 2 ? 1 : 0; };
    EXPECT_EQ(batch_run(session, samples, counts, MURMEX_TIMESTAMPS_TOKEN), MURMEX_STATUS_ABORTED);
    EXPECT_EQ(internals(session).batch_results.size(), 1u);
    EXPECT_EQ(internals(session).aborted, 1);
}

} // namespace
