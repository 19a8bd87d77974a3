// The offline run end to end: speech made by espeak-ng through murmex_run, and the result assembly.
#include "arch/parakeet/results.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace parakeet_test;
namespace pk = murmex::parakeet;

// What one run returned, copied out so that it outlives the session. Read the strings from
// token_texts and word_texts, which own their characters; the session behind the structs in tokens
// and words is gone once run_file returns.
struct RunOutput {
    murmex_status status = MURMEX_STATUS_OK;
    std::string text;
    std::vector<murmex_token> tokens;
    std::vector<std::string> token_texts;
    std::vector<murmex_word> words;
    std::vector<std::string> word_texts;
    std::vector<murmex_segment> segments;
};

// Each call opens its own session, so two results can be compared without state carried over from
// an earlier run. The run's status is stored rather than checked here, because callers also use
// this for runs that must be refused; the getters are read either way. Checks are EXPECT, since
// gtest's ASSERT macros cannot return from a function with a value.
RunOutput run_file(murmex_model * model, const std::vector<float> & audio, int threads, int timestamps,
                   const char * language = nullptr) {
    RunOutput r;
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * raw = nullptr;
    EXPECT_EQ(murmex_session_init(model, &sp, &raw), MURMEX_STATUS_OK);
    // Takes ownership straight away, so the session is released on return, after the loops below
    // have read everything from it.
    SessionPtr session(raw);
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    rp.timestamps = timestamps;
    rp.language = language;
    r.status = murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &rp);
    r.text = murmex_full_text(session.get());
    for (int i = 0; i < murmex_n_tokens(session.get()); ++i) {
        murmex_token t;
        murmex_token_init(&t);
        EXPECT_EQ(murmex_get_token(session.get(), i, &t), MURMEX_STATUS_OK);
        r.tokens.push_back(t);
        r.token_texts.emplace_back(t.text);
    }
    for (int i = 0; i < murmex_n_words(session.get()); ++i) {
        murmex_word w;
        murmex_word_init(&w);
        EXPECT_EQ(murmex_get_word(session.get(), i, &w), MURMEX_STATUS_OK);
        r.words.push_back(w);
        r.word_texts.emplace_back(w.text);
    }
    for (int i = 0; i < murmex_n_segments(session.get()); ++i) {
        murmex_segment s;
        murmex_segment_init(&s);
        EXPECT_EQ(murmex_get_segment(session.get(), i, &s), MURMEX_STATUS_OK);
        r.segments.push_back(s);
    }
    return r;
}

std::vector<float> speech() {
    return read_pcm16_wav(std::string(PARAKEET_TEST_DATA) + "/quick_fox.wav");
}

// Runs each decoder head on one thread and then on two, and requires the same text, ids and start
// times, so a result must not depend on how the work is split.
TEST(ParakeetRun, SpeechGivesDeterministicTokensWordsAndTimes) {
    const std::vector<float> audio = speech();
    // At 16 samples per millisecond this is more than 2.5 s, so a missing or truncated recording
    // stops the test before any model is loaded.
    ASSERT_GT(audio.size(), 40000u);
    for (const char * head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        FixtureOptions o;
        o.head = head;
        murmex_status status = MURMEX_STATUS_OK;
        ModelPtr model = load_fixture(o, status);
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        const RunOutput one = run_file(model.get(), audio, 1, MURMEX_TIMESTAMPS_TOKEN);
        const RunOutput two = run_file(model.get(), audio, 2, MURMEX_TIMESTAMPS_TOKEN);
        ASSERT_EQ(one.status, MURMEX_STATUS_OK);
        ASSERT_FALSE(one.tokens.empty());
        EXPECT_EQ(one.text, two.text);
        ASSERT_EQ(one.tokens.size(), two.tokens.size());
        for (size_t i = 0; i < one.tokens.size(); ++i) {
            EXPECT_EQ(one.tokens[i].id, two.tokens[i].id);
            EXPECT_EQ(one.tokens[i].t0_ms, two.tokens[i].t0_ms);
        }
        // Times are whole 80 ms frames within the audio; words and the segment cover their tokens.
        const int64_t audio_ms = static_cast<int64_t>(audio.size()) / 16;
        // Only the start is held against the audio's length, with one frame of slack. For 45000
        // samples audio_ms is 2812 and the limit 2892, so a token may start at 2880 but not at
        // 2960.
        for (const murmex_token & t : one.tokens) {
            EXPECT_EQ(t.t0_ms % 80, 0);
            EXPECT_LE(t.t0_ms, t.t1_ms);
            EXPECT_LE(t.t0_ms, audio_ms + 80);
        }
        ASSERT_EQ(one.segments.size(), 1u);
        EXPECT_EQ(one.segments[0].t0_ms, one.tokens.front().t0_ms);
        EXPECT_EQ(one.segments[0].t1_ms, one.tokens.back().t1_ms);
        EXPECT_EQ(one.segments[0].n_tokens, static_cast<int>(one.tokens.size()));
        EXPECT_EQ(one.segments[0].n_words, static_cast<int>(one.words.size()));
        // Words must tile the token list without gap or overlap: each starts where the previous
        // ones ended. Words of 1, 2 and 1 tokens have to start at 0, 1 and 3, and the final sum of
        // 4 shows that no trailing token was left out.
        int covered = 0;
        for (const murmex_word & w : one.words) {
            EXPECT_EQ(w.first_token, covered);
            EXPECT_EQ(w.t0_ms, one.tokens[static_cast<size_t>(w.first_token)].t0_ms);
            covered += w.n_tokens;
        }
        EXPECT_EQ(covered, static_cast<int>(one.tokens.size()));
    }
}

TEST(ParakeetRun, TimestampKindsAndPromptLanguages) {
    const std::vector<float> audio = speech();
    FixtureOptions o;
    o.prompt = true;
    // The check further down that English and German texts differ depends on the weights this seed
    // gives, so another seed may need that check looked at again.
    o.seed = 5;
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(o, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const RunOutput words = run_file(model.get(), audio, 1, MURMEX_TIMESTAMPS_WORD, "de-DE");
    ASSERT_EQ(words.status, MURMEX_STATUS_OK);
    // Word granularity leaves the token list empty, and the segment's token count follows it.
    EXPECT_TRUE(words.tokens.empty());
    ASSERT_EQ(words.segments.size(), 1u);
    EXPECT_EQ(words.segments[0].n_tokens, 0);
    const RunOutput none = run_file(model.get(), audio, 1, MURMEX_TIMESTAMPS_NONE, "de-DE");
    ASSERT_EQ(none.segments.size(), 1u);
    EXPECT_TRUE(none.words.empty());
    EXPECT_EQ(none.segments[0].t1_ms, 0);
    // The timestamp kind changes what is listed and timed, not what is decoded.
    EXPECT_EQ(none.text, words.text);
    // Each language selects its own prompt (en-US 2, de-DE 3; no language the first entry)...
    const auto & hp = internals(model).hparams;
    EXPECT_EQ(pk::prompt_id_for_language(hp, "en-US"), 2);
    EXPECT_EQ(pk::prompt_id_for_language(hp, "de-DE"), 3);
    EXPECT_EQ(pk::prompt_id_for_language(hp, nullptr), 2);
    // ... and the prompt reaches the encoder: another language gives, with these weights, another transcript.
    const RunOutput english = run_file(model.get(), audio, 1, MURMEX_TIMESTAMPS_WORD, "en-US");
    EXPECT_EQ(english.status, MURMEX_STATUS_OK);
    EXPECT_NE(english.text, words.text);
    // Without the argument run_file passes a null language, which resolves to prompt 2 like en-US,
    // so both transcripts must agree.
    const RunOutput unnamed = run_file(model.get(), audio, 1, MURMEX_TIMESTAMPS_WORD);
    EXPECT_EQ(unnamed.text, english.text);
    // The capture has to exist before the run whose message it is meant to hold.
    murmex_test::LogCapture log;
    const RunOutput french = run_file(model.get(), audio, 1, MURMEX_TIMESTAMPS_WORD, "fr-FR");
    EXPECT_EQ(french.status, MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("language \"fr-FR\" not in prompt dictionary"));
}

TEST(ParakeetRun, LengthMaskedModelDecodesOnlyValidFrames) {
    const std::vector<float> audio = speech();
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture({}, status, [](test_support::GgufWriter & w) {
        w.set_str("stt.parakeet.encoder.length_masking", "kestrel");
    });
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const RunOutput masked = run_file(model.get(), audio, 1, MURMEX_TIMESTAMPS_TOKEN);
    ASSERT_EQ(masked.status, MURMEX_STATUS_OK);
    ASSERT_FALSE(masked.tokens.empty());
    // Valid frames come from samples / hop: the last token starts inside the audio.
    const int64_t audio_ms = static_cast<int64_t>(audio.size()) / 16;
    // Strict, without the extra frame the unmasked test allows: with 2812 ms of audio a last token
    // at 2800 passes and one at 2880 fails.
    EXPECT_LT(masked.tokens.back().t0_ms, audio_ms);
    EXPECT_EQ(masked.text, run_file(model.get(), audio, 2, MURMEX_TIMESTAMPS_TOKEN).text);
}

// Feeds hand-written decoder output to the result assembly, so the expected texts and times can be
// worked out on paper; the model supplies only its vocabulary.
TEST(ParakeetRun, ResultsDropLocaleTagsButKeepThemInRawText) {
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture({}, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const auto & m = internals(model);
    EXPECT_TRUE(pk::is_locale_tag_token(m.vocab, 6));  // "<en-US>"
    EXPECT_FALSE(pk::is_locale_tag_token(m.vocab, 4)); // "▁fox"
    pk::ParakeetSession s;
    // "<en-US> ▁the ▁qu ick ▁fox s": frames 0..5, ▁qu lasting two frames.
    s.decoded = {{6, 0.9f, 0, 1}, {1, 0.8f, 1, 1}, {2, 0.7f, 2, 2},
                 {3, 0.6f, 4, 1}, {4, 0.5f, 5, 1}, {5, 0.4f, 6, 1}};
    // Null run parameters select the defaults: tags left out of the text and token timestamps.
    pk::build_offline_results(s, m, nullptr);
    EXPECT_EQ(s.text, "the quick foxs");
    EXPECT_EQ(s.raw_text, "<en-US> the quick foxs");
    // Six tokens were decoded; the locale tag is the one dropped, so the indices below count from
    // "▁the" as 0.
    ASSERT_EQ(s.tokens.size(), 5u);
    ASSERT_EQ(s.words.size(), 3u);
    EXPECT_EQ(s.words[1].text, "quick");
    // The word runs from its first piece's frame to the end of its last: 2 * 80 = 160, and (4 + 1)
    // * 80 = 400.
    EXPECT_EQ(s.words[1].t0_ms, 160);
    EXPECT_EQ(s.words[1].t1_ms, 400);
    // The final "s" carries no "▁", so it joins "fox" instead of opening a fourth word.
    EXPECT_EQ(s.words[2].n_tokens, 2);
    EXPECT_EQ(s.tokens[2].word_index, 1);
    // The dropped tag held frame 0, so the segment starts with "▁the" at frame 1, 80 ms, and ends
    // after frame 6 at 7 * 80 = 560.
    EXPECT_EQ(s.segments[0].t0_ms, 80);
    EXPECT_EQ(s.segments[0].t1_ms, 560);
    EXPECT_EQ(s.returned_timestamp_kind, MURMEX_TIMESTAMPS_TOKEN);

    murmex_run_params keep;
    murmex_run_params_init(&keep);
    keep.keep_special_tags = 1;
    keep.timestamps = MURMEX_TIMESTAMPS_SEGMENT;
    // Clears the first results but must leave s.decoded alone, since the second assembly reads the
    // same tokens again.
    s.clear_results();
    pk::build_offline_results(s, m, &keep);
    EXPECT_EQ(s.text, "<en-US> the quick foxs");
    EXPECT_TRUE(s.words.empty());
    EXPECT_EQ(s.segments[0].n_words, 0);
}

TEST(ParakeetRun, RefusesEmptyInputAndForeignSessions) {
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture({}, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    pk::ParakeetSession s;
    // The session is wired to its model by hand, without murmex_session_init, so that pk::run can
    // be called directly.
    s.model = model.get();
    s.pmodel = &internals(model);
    const float one = 0.0f;
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    // Each call breaks one condition only: a valid pointer with no samples, then a null pointer
    // with a positive count.
    EXPECT_EQ(pk::run(&s, &one, 0, rp), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(pk::run(&s, nullptr, 10, rp), MURMEX_STATUS_INVALID_ARGUMENT);
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    murmex_session * out = nullptr;
    // A model type that is not Parakeet's: init_context must turn it down instead of treating it
    // as its own.
    struct Other : murmex_model {};
    Other other;
    EXPECT_EQ(pk::init_context(&other, &sp, &out), MURMEX_STATUS_INVALID_ARGUMENT);
}

} // namespace
