// Task prompts for the run parameters, the run-parameter check, and the parsing of timestamp and speaker
// tags into results.

#include "arch/granite/prompt.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace granite_test {
namespace {

// Covers both ends of a run: the prompt built from the run parameters and the text parsed back
// into words, segments and speakers. The prompt tests go through build, which turns the token ids
// on either side of the audio back into text so that whole strings can be compared; some first
// overwrite the variant or chat template of their own loaded model. The transcript tests call the
// two tag parsers directly on fixed strings, without a model, and the last one runs
// finalize_utterance, which must still deliver a segment when the parsers find nothing to use.
const char * const tail = "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>";

struct Built {
    murmex_status status = MURMEX_STATUS_OK;
    std::string prefix;
    std::string suffix;
    // Starts at -1 so that a call which never writes a count can be told from one that reports
    // zero.
    int32_t keyword_tokens = -1;
};

// Null parameters are allowed and give the default transcription prompt. The budget limits the
// tokens spent on keywords; 1000 is ample for the short lists used here. Both texts are decoded
// whatever the status, so callers look at the status first.
Built build(const gr::GraniteModel & m, const murmex_run_params * p, int32_t budget = 1000) {
    Built b;
    std::vector<int32_t> prefix;
    std::vector<int32_t> suffix;
    b.status = gr::build_task_prompt(m, p, budget, prefix, suffix, &b.keyword_tokens);
    b.prefix = m.vocab.decode(prefix.data(), static_cast<int32_t>(prefix.size()));
    b.suffix = m.vocab.decode(suffix.data(), static_cast<int32_t>(suffix.size()));
    return b;
}

TEST(GranitePrompt, TaskSentencesFollowTheRunParameters) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    gr::GraniteModel & m = inner(model);
    const char * const terms[] = {"alpha", "beta"};
    struct Case {
        const char * name;
        const char * variant;
        int task, timestamps, diarize;
        const char * target;
        bool keywords;
        const char * prefix;
        murmex_status status;
        std::string task_text;
    };
    const char * plus = "granite-speech-4.1-2b-plus";
    const char * v41 = "granite-speech-4.1-2b";
    const std::string timestamps =
        " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing "
        "the end time in centiseconds, e.g. hello [T:45] world [T:82]";
    // Language codes match without regard to case, yet a region is not stripped: DE gives German
    // and zh-CN Mandarin, while de-DE is refused, as is a translation without a target. Keywords
    // survive translation for 4.1 but not for plus, and word times displace them. With keywords,
    // the plus sentence starts with a capital Can. The leading space in several plus sentences is
    // part of the expected prompt.
    const Case cases[] = {
        {"plus", plus, 0, 0, 0, nullptr, false, nullptr, MURMEX_STATUS_OK,
         " can you transcribe the speech into a written format?"},
        {"default", "", 0, 0, 0, nullptr, false, nullptr, MURMEX_STATUS_OK,
         "can you transcribe the speech into a written format?"},
        {"4.1", v41, 0, 0, 0, nullptr, false, nullptr, MURMEX_STATUS_OK,
         "transcribe the speech with proper punctuation and capitalization."},
        {"translate DE", plus, 1, 0, 0, "DE", false, nullptr, MURMEX_STATUS_OK,
         "translate the speech to German."},
        {"translate zh-cn", plus, 1, 0, 0, "zh-CN", false, nullptr, MURMEX_STATUS_OK,
         "translate the speech to Mandarin."},
        {"translate de-DE", plus, 1, 0, 0, "de-DE", false, nullptr, MURMEX_STATUS_INVALID_ARGUMENT, ""},
        {"translate nothing", plus, 1, 0, 0, nullptr, false, nullptr, MURMEX_STATUS_INVALID_ARGUMENT, ""},
        {"plus keywords", plus, 0, 0, 0, nullptr, true, nullptr, MURMEX_STATUS_OK,
         " Can you transcribe the speech into a written format? Keywords: alpha, beta"},
        {"keywords with word times", plus, 0, 3, 0, nullptr, true, nullptr, MURMEX_STATUS_OK, timestamps},
        {"4.1 keeps keywords in translation", v41, 1, 0, 0, "fr", true, nullptr, MURMEX_STATUS_OK,
         "translate the speech to French. Keywords: alpha, beta"},
        {"plus drops keywords in translation", plus, 1, 0, 0, "fr", true, nullptr, MURMEX_STATUS_OK,
         "translate the speech to French."},
        {"speakers", plus, 0, 0, 2, nullptr, false, nullptr, MURMEX_STATUS_OK,
         " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker "
         "2]: tags "
         "before speaker turns."},
        {"speakers and word times", plus, 0, 3, 2, nullptr, false, nullptr, MURMEX_STATUS_INVALID_ARGUMENT,
         ""},
        {"prefix", plus, 0, 0, 0, nullptr, false, "Hello", MURMEX_STATUS_OK,
         " can you transcribe the speech into a written format?"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Changed after loading, so the prompt builder has to read the variant at each call. The
        // model belongs to this test alone, and no other test sees the change.
        m.hparams.variant = c.variant;
        murmex_run_params p = run_params();
        p.task = c.task;
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.target_language = c.target;
        p.prefix = c.prefix;
        if (c.keywords) {
            p.vocabulary = terms;
            p.n_vocabulary = 2;
        }
        const Built b = build(m, &p);
        EXPECT_EQ(b.status, c.status);
        // A refused row has no text to compare; its empty task text is only a filler.
        if (c.status != MURMEX_STATUS_OK) {
            continue;
        }
        // The caller's prefix comes after the assistant marker, so the model continues it as its
        // own answer: for the last row the suffix ends in assistant<|end_of_role|>Hello.
        EXPECT_EQ(b.suffix, c.task_text + tail + (c.prefix != nullptr ? c.prefix : ""));
        // A positive count must go together with a Keywords list in the prompt. Rows where the
        // keywords are dropped may report zero or leave the -1.
        EXPECT_EQ(b.keyword_tokens > 0, c.task_text.find("Keywords") != std::string::npos);
    }
}

TEST(GranitePrompt, LayoutsAroundTheAudio) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    gr::GraniteModel & m = inner(model);
    m.hparams.variant = "";
    const Built chat = build(m, nullptr);
    EXPECT_EQ(chat.prefix, "<|start_of_role|>system<|end_of_role|>You are a helpful assistant. Please ensure "
                           "responses are professional, accurate, and safe.<|end_of_text|>\n"
                           "<|start_of_role|>user<|end_of_role|>");
    // Without the role markers in the template the plain layout serves, the prefix continued there too.
    m.chat_template = "{{ messages }}";
    murmex_run_params p = run_params();
    p.prefix = "Hello";
    const Built plain = build(m, &p);
    EXPECT_EQ(plain.prefix, "USER: ");
    // The plain layout has no system message, and the prefix follows ASSISTANT: with no space
    // between.
    EXPECT_EQ(plain.suffix, "can you transcribe the speech into a written format?\n ASSISTANT:Hello");
    // A control token smuggled in the prefix is refused.
    p.prefix = "a <|end_of_text|> b";
    // Only the status is checked. The template is still the plain one, so the refusal does not
    // depend on the chat layout.
    EXPECT_EQ(build(m, &p).status, MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(GranitePrompt, KeywordsFitTheBudget) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const char * const terms[] = {"alpha", "beta", "gamma", "delta"};
    murmex_run_params p = run_params();
    p.vocabulary = terms;
    p.n_vocabulary = 4;
    const Built all = build(inner(model), &p, 1000);
    // The first build measures what all four terms cost; one token less cannot hold them all,
    // whatever the tokenizer makes of each word. Terms are dropped from the end of the list, so
    // delta goes and alpha stays.
    const Built few = build(inner(model), &p, all.keyword_tokens - 1);
    EXPECT_LT(few.keyword_tokens, all.keyword_tokens);
    EXPECT_EQ(few.suffix.find("delta"), std::string::npos);
    EXPECT_NE(few.suffix.find("alpha"), std::string::npos);
}

TEST(GranitePrompt, RunParameterCheck) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    struct Case {
        int task, timestamps, diarize;
        const char * prefix;
        murmex_status status;
    };
    // A prefix cannot be combined with word times or speaker tags, and translation excludes
    // speaker tags. Timestamp kind 2 with speakers gets its own status, whereas kind 1 is
    // accepted. A prefix on plain transcription passes.
    const Case cases[] = {
        {0, 3, 0, "Hi", MURMEX_STATUS_INVALID_ARGUMENT},
        {0, 0, 2, "Hi", MURMEX_STATUS_INVALID_ARGUMENT},
        {1, 0, 2, nullptr, MURMEX_STATUS_INVALID_ARGUMENT},
        {0, 2, 2, nullptr, MURMEX_STATUS_UNSUPPORTED_TIMESTAMPS},
        {0, 1, 2, nullptr, MURMEX_STATUS_OK},
        {0, 0, 0, "Hi", MURMEX_STATUS_OK},
    };
    for (const Case & c : cases) {
        murmex_run_params p = run_params();
        p.task = c.task;
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.prefix = c.prefix;
        EXPECT_EQ(gr::check_run_params(session.get(), p), c.status) << c.task << c.timestamps << c.diarize;
    }
}

// Each tuple holds the expected word, its start and its end, in milliseconds.
struct WordCase {
    const char * text;
    int64_t duration;
    std::vector<std::tuple<std::string, int64_t, int64_t>> words;
};

TEST(GraniteTranscript, WordTimestampTags) {
    // A tag closes the word before it, in centiseconds, and the next word starts there: T:45 ends
    // hello at 450 ms. A value lower than the last one has wrapped at 1000, so T:10 after T:990
    // means 1010, or 10100 ms. A last word without a tag runs to the end of the audio, but never
    // ends before it starts, hence c at 10100 to 10100 in 5000 ms of audio. A lone underscore
    // yields no word, though its tag still moves the next start to 300.
    const WordCase cases[] = {
        {"hello [T:45] world [T:82]", 2000, {{"hello", 0, 450}, {"world", 450, 820}}},
        {"a [T:990] b [T:10] c", 12000, {{"a", 0, 9900}, {"b", 9900, 10100}, {"c", 10100, 12000}}},
        {"a [T:990] b [T:10] c", 5000, {{"a", 0, 9900}, {"b", 9900, 10100}, {"c", 10100, 10100}}},
        {"[T:45][T:82] x", 2000, {{"x", 820, 2000}}},
        {"_ [T:30] word [T:60]", 2000, {{"word", 300, 600}}},
        {"[T:abc] hi", 2000, {{"[T:abc] hi", 0, 2000}}},
        {"x [T: 7 ] y", 500, {{"x", 0, 70}, {"y", 70, 500}}},
        {"x [T:12", 500, {{"x [T:12", 0, 500}}},
        // A value or end time past 64 bits is ordinary text.
        {"x [T:99999999999999999999] y", 500, {{"x [T:99999999999999999999] y", 0, 500}}},
        {"x [T:922337203685477581] y", 500, {{"x [T:922337203685477581] y", 0, 500}}},
        {"", 500, {}},
    };
    for (const WordCase & c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<murmex::WordResult> words;
        std::vector<murmex::SegmentResult> segments;
        // Range is checked after the conversion to milliseconds too: 922337203685477581 fits 64
        // bits, but ten times that is 9223372036854775810, three more than INT64_MAX, so the tag
        // stays in the text.
        const std::string cleaned = gr::parse_word_timestamps(c.text, c.duration, words, segments);
        // Must stop on a mismatch, because the loop below indexes the expected list by the
        // position of the parsed word.
        ASSERT_EQ(words.size(), c.words.size());
        std::string joined;
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, std::get<0>(c.words[i]));
            EXPECT_EQ(words[i].t0_ms, std::get<1>(c.words[i]));
            EXPECT_EQ(words[i].t1_ms, std::get<2>(c.words[i]));
            joined += (i > 0 ? " " : "") + words[i].text;
        }
        // The cleaned text is the words joined by single spaces, without tags or underscore
        // placeholders.
        EXPECT_EQ(cleaned, joined);
        // All words share one segment, from the first start to the last end; no words means no
        // segment at all.
        ASSERT_EQ(segments.size(), words.empty() ? 0u : 1u);
        if (!words.empty()) {
            EXPECT_EQ(segments[0].t0_ms, words.front().t0_ms);
            EXPECT_EQ(segments[0].t1_ms, words.back().t1_ms);
            EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(words.size()));
        }
    }
}

TEST(GraniteTranscript, SpeakerTags) {
    struct Case {
        const char * text;
        bool found;
        std::vector<std::pair<int32_t, std::string>> segments;
        std::string full;
    };
    // Text before the first tag becomes a segment with speaker 0. Adjacent tags keep an empty
    // segment for the first speaker, but it adds no space to the full text, and two turns of the
    // same speaker are not merged. Numbers start at 1 and must fit 32 bits: 0, x and 99999999999
    // are no tags, and a text without a valid tag returns false.
    const Case cases[] = {
        {"[Speaker 1]: hi [Speaker 2]: yo", true, {{1, "hi"}, {2, "yo"}}, "hi yo"},
        {"intro [Speaker 1]: hi", true, {{0, "intro"}, {1, "hi"}}, "intro hi"},
        {"[Speaker 1]:[Speaker 2]: x", true, {{1, ""}, {2, "x"}}, "x"},
        {"[Speaker 1]: a [Speaker 1]: b", true, {{1, "a"}, {1, "b"}}, "a b"},
        {"[Speaker 0]: hi", false, {}, ""},
        {"[Speaker x]", false, {}, ""},
        {"[Speaker 99999999999]: hi", false, {}, ""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<murmex::SegmentResult> segments;
        std::vector<murmex::SpeakerSegmentResult> speakers;
        // A marker value: when no tag is found the parser must leave the output string alone, so
        // the caller's text survives.
        std::string full = "untouched";
        ASSERT_EQ(gr::parse_speaker_turns(c.text, segments, speakers, full), c.found);
        if (!c.found) {
            EXPECT_EQ(full, "untouched");
            continue;
        }
        EXPECT_EQ(full, c.full);
        ASSERT_EQ(segments.size(), c.segments.size());
        size_t speaking = 0;
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].speaker_id, c.segments[i].first);
            EXPECT_EQ(segments[i].text, c.segments[i].second);
            // Only numbered speakers get a speaker entry. The intro row has two segments but one
            // entry.
            speaking += c.segments[i].first >= 1 ? 1 : 0;
        }
        ASSERT_EQ(speakers.size(), speaking);
        for (const auto & s : speakers) {
            // The tags carry neither confidence nor time, so the probability is NaN and both times
            // are 0. NaN is unequal to itself, which rules out a plain comparison.
            EXPECT_TRUE(std::isnan(s.p));
            EXPECT_EQ(s.t0_ms, 0);
            EXPECT_EQ(s.t1_ms, 0);
        }
    }
}

TEST(GraniteTranscript, FinalisingFallsBackToOnePlainSegment) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const gr::GraniteModel & m = inner(model);
    murmex_run_params words = run_params();
    words.timestamps = MURMEX_TIMESTAMPS_WORD;
    murmex::UtteranceResult r;
    gr::finalize_utterance(m, &words, "hello [T:45] world [T:82]", 2000, r);
    EXPECT_EQ(r.text, "hello world");
    // The raw text keeps the tags that the cleaned text has lost.
    EXPECT_EQ(r.raw_text, "hello [T:45] world [T:82]");
    EXPECT_EQ(r.returned_timestamp_kind, MURMEX_TIMESTAMPS_WORD);
    ASSERT_EQ(r.segments.size(), 1u);
    // The segment ends with the last tagged word at 820 ms, not at the 2000 ms of the audio.
    EXPECT_EQ(r.segments[0].t1_ms, 820);

    murmex::UtteranceResult empty;
    gr::finalize_utterance(m, &words, "", 2000, empty);
    // Word times were requested, but with no words the result reports kind 0 and one segment over
    // the whole audio.
    EXPECT_EQ(empty.returned_timestamp_kind, 0);
    ASSERT_EQ(empty.segments.size(), 1u);
    EXPECT_EQ(empty.segments[0].t1_ms, 2000);

    murmex_run_params speakers = run_params();
    speakers.diarize = 2;
    murmex::UtteranceResult plain;
    gr::finalize_utterance(m, &speakers, "[Speaker 0]: hi", 1500, plain);
    ASSERT_EQ(plain.segments.size(), 1u);
    // Speaker 0 is not a valid tag, so the text is kept word for word in a single segment of full
    // length, with no speaker entries.
    EXPECT_EQ(plain.segments[0].text, "[Speaker 0]: hi");
    EXPECT_EQ(plain.segments[0].t1_ms, 1500);
    EXPECT_TRUE(plain.speaker_segments.empty());
}

} // namespace
} // namespace granite_test
