// The prompt layout (audio span with time markers, suffix with hot words), the audio-token arithmetic, the
// graph builders' limits and the transcript parser.

#include "log_capture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace moss_test {
namespace {

using murmex_test::LogCapture;

// A layout of made-up ids: audio 7, digit d is 100 + d.
ms::MossHParams layout(float rate, int every, bool markers = true) {
    // Just the fields the prompt builders are tested on are set here; the rest keep their
    // defaults.
    ms::MossHParams hp;
    hp.audio_token_id = 7;
    hp.audio_tokens_per_second = rate;
    hp.time_marker_every_seconds = every;
    hp.enable_time_marker = markers;
    hp.prompt_prefix = {1, 2, 3};
    hp.prompt_suffix = {4, 5};
    for (int d = 0; d < 10; ++d) {
        // Pushed in order, so that digit_tokens[d] is 100 + d, which shape() undoes by subtracting
        // 100.
        hp.digit_tokens.push_back(100 + d);
    }
    return hp;
}

// The span as text: "." per placeholder run length, digits as themselves, e.g. "25|2|25|4|...".
std::string shape(const std::vector<int32_t> & span) {
    // A run of placeholders is closed by "|" but digits get no separator. 25 placeholders, digit
    // 2, 25 placeholders, digit 4 and 5 placeholders therefore read "25|225|45".
    std::string out;
    int run = 0;
    for (const int32_t id : span) {
        if (id == 7) {
            ++run;
            continue;
        }
        if (run > 0) {
            out += std::to_string(run) + "|";
            run = 0;
        }
        out += std::to_string(id - 100);
    }
    // A run that reaches the end of the span is written without the "|", which tells it from one
    // followed by a marker.
    if (run > 0) {
        out += std::to_string(run);
    }
    return out;
}

// The interval is a whole number of placeholders, rounded down: 12.5 a second gives 25 for two
// seconds but 12 for one. With 80 placeholders and 25 per interval, markers 2, 4 and 6 follow 25,
// 50 and 75, and 5 are left over. At 0.5 a second the interval rounds to zero placeholders, and
// the span must come out without markers. Second 10 takes two digit tokens, 1 and 0.
TEST(MossPrompt, AudioSpanPlacesAMarkerAfterEveryIntervalItCloses) {
    const struct {
        const char * name;
        ms::MossHParams hp;
        int t_enc;
        const char * span;
    } cases[] = {
        {"12.5/s every 2 s", layout(12.5f, 2), 80, "25|225|425|65"},
        {"12.5/s every 1 s: 12 a second", layout(12.5f, 1), 50, "12|112|212|312|42"},
        {"two-digit seconds", layout(12.5f, 2), 155, "25|225|425|625|825|1025|125"},
        {"markers off", layout(12.5f, 2, false), 30, "30"},
        {"no marker key interval", layout(12.5f, 0), 30, "30"},
        {"half a token per second", layout(0.5f, 1), 30, "30"},
        {"shorter than one interval", layout(12.5f, 2), 24, "24"},
        {"no audio", layout(12.5f, 2), 0, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> span;
        std::vector<int32_t> positions;
        ms::build_audio_span(c.hp, c.t_enc, span, positions);
        EXPECT_EQ(shape(span), c.span);
        // Markers lengthen the span but not the position list, which holds one entry per encoder
        // token. The assert guards the loop below, which indexes the span through these positions.
        ASSERT_EQ(positions.size(), static_cast<size_t>(c.t_enc));
        for (const int32_t p : positions) {
            EXPECT_EQ(span[static_cast<size_t>(p)], 7);
        }
    }
    // With a marker every second the one for second 4 follows placeholder 48, not 50.
    std::vector<int32_t> span;
    std::vector<int32_t> positions;
    ms::build_audio_span(layout(12.5f, 1), 60, span, positions);
    // positions[47] is the 48th placeholder and positions[48] the 49th. The two checks together
    // pin digit 4 between them from both sides.
    EXPECT_EQ(span[static_cast<size_t>(positions[47]) + 1], 104);
    EXPECT_EQ(span[static_cast<size_t>(positions[48]) - 1], 104);
}

// The prefix has three tokens, so span positions 0, 1, 2 become prompt positions 3, 4, 5.
TEST(MossPrompt, PromptShiftsThePositionsPastThePrefixAndTakesAReplacementSuffix) {
    const ms::MossHParams hp = layout(12.5f, 2, false);
    std::vector<int32_t> prompt;
    std::vector<int32_t> positions;
    ms::build_prompt(hp, 3, prompt, positions, nullptr);
    EXPECT_EQ(prompt, (std::vector<int32_t>{1, 2, 3, 7, 7, 7, 4, 5}));
    EXPECT_EQ(positions, (std::vector<int32_t>{3, 4, 5}));
    const std::vector<int32_t> other = {9};
    // The vectors still hold the first prompt, so this also shows that the builder replaces their
    // contents instead of appending.
    ms::build_prompt(hp, 2, prompt, positions, &other);
    EXPECT_EQ(prompt, (std::vector<int32_t>{1, 2, 3, 7, 7, 9}));
}

TEST(MossPrompt, HotWordsRebuildTheSuffixFromTheInstruction) {
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    const ms::MossModel & m = inner(model);
    const ms::MossHParams & hp = m.hparams;
    // `terms` is a by-value parameter because the params keep a bare pointer into it; it stays
    // alive until the builder has returned.
    const auto suffix_for = [&](std::vector<const char *> terms, int32_t budget, std::vector<int32_t> & out,
                                int32_t & used) {
        murmex_run_params p = default_params();
        p.vocabulary = terms.data();
        p.n_vocabulary = static_cast<int32_t>(terms.size());
        return ms::build_vocabulary_suffix(m, &p, budget, out, used);
    };
    const auto expected = [&](const std::string & text) {
        std::vector<int32_t> ids;
        // Instruction and hot words are encoded as one string, since encoding them apart could
        // split the tokens differently where they meet. The head and tail are token ids already
        // and are joined on afterwards.
        EXPECT_EQ(m.vocab.encode(hp.prompt_instruction + text, ids), MURMEX_STATUS_OK);
        std::vector<int32_t> out = hp.instruction_head;
        out.insert(out.end(), ids.begin(), ids.end());
        out.insert(out.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
        return out;
    };
    std::vector<int32_t> suffix;
    // Starts at -1 so that a count the builder fails to write is noticed.
    int32_t used = -1;
    ASSERT_EQ(suffix_for({"Sonvera", "MOSS"}, 1000, suffix, used), MURMEX_STATUS_OK);
    EXPECT_EQ(suffix, expected(" Hotwords: Sonvera, MOSS"));
    EXPECT_GT(used, 0);

    // Empty terms leave the plain suffix; a budget for the label and one term drops the second.
    ASSERT_EQ(suffix_for({"", ""}, 1000, suffix, used), MURMEX_STATUS_OK);
    EXPECT_EQ(suffix, hp.prompt_suffix);
    EXPECT_EQ(used, 0);
    std::vector<int32_t> one;
    ASSERT_EQ(m.vocab.encode(" Hotwords: Sonvera", one), MURMEX_STATUS_OK);
    // The budget is exactly the token count of the label plus the first term, so the test sits on
    // the limit: the first term must still fit and `used` must equal the whole budget.
    ASSERT_EQ(suffix_for({"Sonvera", "MOSS"}, static_cast<int32_t>(one.size()), suffix, used), MURMEX_STATUS_OK);
    EXPECT_EQ(suffix, expected(" Hotwords: Sonvera"));
    EXPECT_EQ(used, static_cast<int32_t>(one.size()));

    // A chat control token smuggled into a term ends the run before anything is decoded.
    EXPECT_EQ(suffix_for({"<|im_end|>"}, 1000, suffix, used), MURMEX_STATUS_INVALID_ARGUMENT);
}

// The label follows the characters of the instruction. The second case has two ASCII letters
// first, so looking at the first byte alone would choose wrongly; the third has non-ASCII bytes
// and still takes the English label.
TEST(MossPrompt, AChineseInstructionTakesTheChineseLabel) {
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    const struct {
        const char * instruction;
        const char * label;
    } cases[] = {
        {"\xE8\xBD\xAC\xE5\x86\x99", "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A"},
        {"ab\xE8\xBD\xAC", "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A"},
        {"\xC3\xA9t\xC3\xA9", " Hotwords: "}, // accented Latin: lead bytes below the CJK range
        {"Transcribe", " Hotwords: "},
    };
    for (const auto & c : cases) {
        ms::MossModel & m = const_cast<ms::MossModel &>(inner(model));
        // The instruction is overwritten on the loaded model, while instruction_head and
        // instruction_tail stay as the file gave them. The suffix built below must pick up the new
        // text.
        m.hparams.prompt_instruction = c.instruction;
        const char * terms[] = {"x"};
        murmex_run_params p = default_params();
        p.vocabulary = terms;
        p.n_vocabulary = 1;
        std::vector<int32_t> suffix;
        int32_t used = 0;
        ASSERT_EQ(ms::build_vocabulary_suffix(m, &p, 1000, suffix, used), MURMEX_STATUS_OK);
        std::vector<int32_t> ids;
        // The label goes straight between instruction and term: the English one brings its own
        // leading and trailing space, the other has none.
        ASSERT_EQ(m.vocab.encode(std::string(c.instruction) + c.label + "x", ids), MURMEX_STATUS_OK);
        std::vector<int32_t> want = m.hparams.instruction_head;
        want.insert(want.end(), ids.begin(), ids.end());
        want.insert(want.end(), m.hparams.instruction_tail.begin(), m.hparams.instruction_tail.end());
        EXPECT_EQ(suffix, want) << c.instruction;
    }
}

// With these values one token covers 1280 samples, twice hop_length times audio_merge_size, and a
// started token counts in full. So 1280 samples give 1 token, 1281 give 2, and 16000 give 12.5,
// rounded up to 13. Zero and negative lengths give 0.
TEST(MossAudio, TokensPerChunkAndChunkLength) {
    ms::MossHParams hp;
    hp.hop_length = 160;
    hp.audio_merge_size = 4;
    hp.sample_rate = 16000;
    for (const auto & [samples, tokens] : {std::pair<int64_t, int64_t>{1, 1}, {1280, 1}, {1281, 2}, {32000, 25},
                                           {16000, 13}, {0, 0}, {-5, 0}}) {
        EXPECT_EQ(ms::audio_tokens_for_samples(hp, samples), tokens) << samples;
    }
    // Without n_samples set the chunk is 30 s, 30 * 16000 = 480000 samples; a value in n_samples
    // takes precedence.
    EXPECT_EQ(ms::chunk_samples(hp), 480000);
    hp.n_samples = 32000;
    EXPECT_EQ(ms::chunk_samples(hp), 32000);
    // A zero hop would make the samples per token zero, so the function has to answer 0 before it
    // divides.
    hp.hop_length = 0;
    EXPECT_EQ(ms::audio_tokens_for_samples(hp, 100), 0);
}

TEST(MossAudio, InjectionReplacesThePlaceholderRowsOnly) {
    std::vector<float> rows;
    std::vector<float> keep;
    // Two audio rows of width 2 go to prompt positions 1 and 3 of 4. `rows` is the full 4 x 2
    // table with zeros elsewhere, and `keep` has one value per position, 0 where audio takes the
    // place of the token's own embedding.
    ms::build_audio_injection(2, 4, {1, 2, 3, 4}, {1, 3}, rows, keep);
    EXPECT_EQ(rows, (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4}));
    EXPECT_EQ(keep, (std::vector<float>{1, 0, 1, 0}));
}

// Most checks come in pairs, the largest accepted size and the first refused one, so a limit that
// moves by one in either direction fails here.
TEST(MossGraphs, BuildersRefuseWhatReachesPastTheirInputsOrCache) {
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    ASSERT_TRUE(session);
    const ms::MossModel & m = inner(model);
    const ms::MossHParams & hp = m.hparams;
    // This refers into the session, which therefore has to stay open until the last graph is
    // built.
    const ms::KvCache & kv = inner(session).kv;
    // The sizes 2048 and 2049 below are written out as numbers, so stop here if the default
    // capacity of the test model changes.
    ASSERT_EQ(kv.capacity, 2048);
    // no_alloc is true: the graphs are built but not computed, so the 64 MiB hold tensor and graph
    // records and no tensor data.
    ggml_init_params params{size_t{64} << 20, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    // Each build starts from an empty context, or the graphs would add up until the pool ran out.
    // The call frees the previous graph, so results are compared on the spot and not kept.
    const auto fresh = [&] {
        ggml_free(ctx);
        ctx = ggml_init(params);
        return ctx;
    };
    LogCapture logs;
    EXPECT_NE(ms::build_prefill_graph(fresh(), m.weights, hp, kv, 2048, true, true).graph, nullptr);
    EXPECT_EQ(ms::build_prefill_graph(fresh(), m.weights, hp, kv, 2049, true, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("moss decoder: T_prompt=2049 exceeds n_ctx=2048"));
    EXPECT_EQ(ms::build_prefill_graph(fresh(), m.weights, hp, kv, 0, true, true).graph, nullptr);
    EXPECT_NE(ms::build_chunk_graph(fresh(), m.weights, hp, kv, 48, 2048, true, true).logits, nullptr);
    EXPECT_EQ(ms::build_chunk_graph(fresh(), m.weights, hp, kv, 48, 2049, true, true).graph, nullptr);
    // The second number is the cache extent the chunk ends at, so it cannot be smaller than the 48
    // tokens of the chunk itself.
    EXPECT_EQ(ms::build_chunk_graph(fresh(), m.weights, hp, kv, 48, 47, true, true).graph, nullptr);
    // With the last flag off the chunk graph carries no logits output.
    EXPECT_EQ(ms::build_chunk_graph(fresh(), m.weights, hp, kv, 48, 96, true, false).logits, nullptr);
    EXPECT_NE(ms::build_step_graph(fresh(), m.weights, hp, kv, 2048, false).argmax, nullptr);
    EXPECT_EQ(ms::build_step_graph(fresh(), m.weights, hp, kv, 2049, false).graph, nullptr);
    EXPECT_EQ(ms::build_batched_prefill_graph(fresh(), m.weights, hp, kv, 10, 1, false).graph, nullptr);
    EXPECT_TRUE(logs.contains("requires use_flash"));
    // Asking for two sequences does not match the cache of this ordinary session.
    EXPECT_EQ(ms::build_batched_prefill_graph(fresh(), m.weights, hp, kv, 10, 2, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("kv_cache mismatch"));
    EXPECT_EQ(ms::build_batched_step_graph(fresh(), m.weights, hp, kv, 10, 1, false).graph, nullptr);
    // The encoder halves the mel frames: 200 become 100 positions, exactly the limit of this
    // model. 201 is refused as odd and 202 as one position too many, hence the two different
    // messages.
    EXPECT_NE(ms::build_encoder_graph(fresh(), m.weights, hp, 200, true).graph, nullptr);
    EXPECT_NE(ms::build_encoder_graph(fresh(), m.weights, hp, 2, false).graph, nullptr);
    EXPECT_EQ(ms::build_encoder_graph(fresh(), m.weights, hp, 201, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("moss encoder: invalid n_mel_frames=201"));
    EXPECT_EQ(ms::build_encoder_graph(fresh(), m.weights, hp, 202, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("moss encoder: T_enc=101 exceeds max_source_positions=100"));
    // The adaptor merges four encoder frames into one token, so 8 passes and 6, not a multiple of
    // four, is refused.
    EXPECT_NE(ms::build_adaptor_graph(fresh(), m.weights, hp, 8).graph, nullptr);
    EXPECT_EQ(ms::build_adaptor_graph(fresh(), m.weights, hp, 6).graph, nullptr);
    EXPECT_TRUE(logs.contains("moss adaptor: invalid T_trim=6 (merge=4)"));
    ggml_free(ctx);
}

// `turns` is the expected return value. A segment lists text, start and end in ms, and speaker,
// where 0 means text outside a tagged turn; `full` is the non-empty segment texts joined by one
// space.
struct Parsed {
    const char * text;
    int64_t duration;
    bool turns;
    std::vector<std::tuple<std::string, int64_t, int64_t, int>> segments;
    const char * full;
};

// A time marker directly before a speaker tag starts that turn, and the turn before it ends there
// unless it has a closing marker of its own. The last turn ends at its closing marker or else at
// the duration: in the fourth case b ends at 6000, not 9000. A marker in the middle of a turn
// stays in the text. An end before the start is raised to it, so 4.0 to 2.0 gives 4000 to 4000.
// Turns without markers start at 0.
TEST(MossTranscript, TagsAndMarkersBecomeSegments) {
    const Parsed cases[] = {
        {"[0.00][S1] hello [3.5][S2] hi", 6000, true, {{"hello", 0, 3500, 1}, {"hi", 3500, 6000, 2}}, "hello hi"},
        {"[S1] a [S2] b", 4000, true, {{"a", 0, 0, 1}, {"b", 0, 4000, 2}}, "a b"},
        {"intro [1.0][S1] x", 5000, true, {{"intro", 0, 1000, 0}, {"x", 1000, 5000, 1}}, "intro x"},
        {"[0.00][S01]a[3.50][3.50][S02]b[6.00]", 9000, true, {{"a", 0, 3500, 1}, {"b", 3500, 6000, 2}}, "a b"},
        {"[S1] a [2.0] b", 3000, true, {{"a [2.0] b", 0, 3000, 1}}, "a [2.0] b"},
        {"[1.0][2.0][S3] a", 3000, true, {{"[1.0]", 0, 2000, 0}, {"a", 2000, 3000, 3}}, "[1.0] a"},
        {"[4.0][S1] late [2.0]", 9000, true, {{"late", 4000, 4000, 1}}, "late"},
        {"[S1][S2] b", 2000, true, {{"", 0, 0, 1}, {"b", 0, 2000, 2}}, "b"},
        {"[S0] x", 1000, false, {}, ""},
        {"[S1", 1000, false, {}, ""},
        {"x [3.0]", 1000, false, {}, ""},
    };
    for (const Parsed & c : cases) {
        SCOPED_TRACE(c.text);
        // Filled with stale values: a successful parse must replace them, and a parse without
        // turns must leave `full` alone.
        std::vector<murmex::SegmentResult> segments{{"old", 1, 2}};
        std::vector<murmex::SpeakerSegmentResult> speakers;
        std::string full = "old";
        ASSERT_EQ(ms::parse_transcript(c.text, c.duration, segments, speakers, full), c.turns);
        if (!c.turns) {
            EXPECT_EQ(full, "old"); // untouched
            continue;
        }
        ASSERT_EQ(segments.size(), c.segments.size());
        for (size_t k = 0; k < segments.size(); ++k) {
            const auto & [text, t0, t1, speaker] = c.segments[k];
            EXPECT_EQ(segments[k].text, text);
            EXPECT_EQ(segments[k].t0_ms, t0);
            EXPECT_EQ(segments[k].t1_ms, t1);
            EXPECT_EQ(segments[k].speaker_id, speaker);
        }
        // Text before the first turn makes a segment but no speaker entry, so segments with
        // speaker 0 are left out of the count.
        const size_t turns = static_cast<size_t>(std::count_if(
            c.segments.begin(), c.segments.end(), [](const auto & s) { return std::get<3>(s) != 0; }));
        EXPECT_EQ(speakers.size(), turns);
        EXPECT_EQ(full, c.full);
    }
}

// Seconds become milliseconds with the fourth decimal rounding the third: 1.2345 gives 1235 and
// 1.2344 gives 1234. Digits are required on both sides of a point. The long numbers sit at the
// int64 limit: 9223372036854775 s still fits once multiplied by 1000, one second more does not.
TEST(MossTranscript, TimeMarkers) {
    const struct {
        const char * text;
        bool ok;
        int64_t ms;
    } cases[] = {
        {"[1.2345]", true, 1235}, {"[1.2344]", true, 1234},    {"[1.23456]", true, 1235}, {"[1.5]", true, 1500},
        {"[7]", true, 7000},      {"[0.05]", true, 50},       {"[1.]", false, 0},       {"[.5]", false, 0},
        {"[1.5", false, 0},       {"[12", false, 0},          {"[a]", false, 0},        {"[]", false, 0},
        {"[9223372036854775]", true, 9223372036854775000}, {"[9223372036854776]", false, 0},
        {"[99999999999999999999]", false, 0},
    };
    for (const auto & c : cases) {
        int64_t ms = -1;
        size_t after = 0;
        EXPECT_EQ(ms::parse_time_marker(c.text, 0, ms, after), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
            // `after` is the index just past the closing bracket, which here is the end of the
            // string.
            EXPECT_EQ(after, std::string(c.text).size()) << c.text;
        }
    }
}

// The parsed text and the split into segments stay the same under every combination; the options
// decide whether speakers and times are kept or zeroed. Speakers appear for diarize 2 but not for
// 0 or 1, and timestamps 1 and 2 both report kind 2.
TEST(MossTranscript, RunOptionsTrimSpeakersAndTimes) {
    const std::string text = "[0.5][S1] a [1.5][S2] b";
    const struct {
        int diarize;
        int timestamps;
        bool speakers;
        bool times;
        int kind;
    } cases[] = {
        {0, 0, false, false, 0}, {1, 0, false, false, 0}, {2, 0, true, false, 0},
        {0, 1, false, true, 2},  {2, 1, true, true, 2},   {2, 2, true, true, 2},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE("diarize " + std::to_string(c.diarize) + " timestamps " + std::to_string(c.timestamps));
        murmex_run_params p = default_params();
        p.diarize = c.diarize;
        p.timestamps = c.timestamps;
        murmex::UtteranceResult r;
        ms::store_transcript(r, &p, text, 3000);
        ASSERT_EQ(r.segments.size(), 2u);
        EXPECT_EQ(r.raw_text, text);
        EXPECT_EQ(r.text, "a b");
        EXPECT_EQ(r.speaker_segments.size(), c.speakers ? 2u : 0u);
        // The second segment is checked because its speaker, start and end are all non-zero when
        // kept, so a cleared field can be told from a real value.
        EXPECT_EQ(r.segments[1].speaker_id, c.speakers ? 2 : 0);
        EXPECT_EQ(r.segments[1].t0_ms, c.times ? 1500 : 0);
        EXPECT_EQ(r.segments[1].t1_ms, c.times ? 3000 : 0);
        EXPECT_EQ(r.returned_timestamp_kind, c.kind);
    }
    // Without a tag the text is one segment over the whole audio, whatever was asked.
    murmex_run_params p = default_params();
    // Timestamps are requested, yet the returned kind is 0 because the text has no turns to time.
    // The spaces around the text are kept as well.
    p.timestamps = 2;
    murmex::UtteranceResult r;
    ms::store_transcript(r, &p, " plain ", 2500);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].text, " plain ");
    EXPECT_EQ(r.segments[0].t1_ms, 2500);
    EXPECT_EQ(r.returned_timestamp_kind, 0);
}

} // namespace
} // namespace moss_test
