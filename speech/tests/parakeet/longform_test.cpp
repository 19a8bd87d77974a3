// The long-form run on written models: VAD heads that always or never hear speech, and a random head on
// speech with pauses; the merge against single runs of the planned pieces, aborts and failing pieces.
#include "longform_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace parakeet_test;
namespace pk = murmex::parakeet;

// Samples per second. Pieces are counted in samples, so 30 * hz is a 30-second length.
constexpr int64_t hz = 16000;

ModelPtr vad_model(const FixtureOptions & o) {
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(o, status);
    EXPECT_EQ(status, MURMEX_STATUS_OK);
    return model;
}

FixtureOptions constant_head(float bias) {
    // The bias acts as the logit of every frame: +10 gives a probability of about 0.99995, and -10
    // about 0.00005.
    FixtureOptions o;
    o.vad = true;
    o.vad_constant = true;
    o.vad_bias = bias;
    return o;
}

std::vector<pk::Piece> plan_of(const ModelPtr & model, const std::vector<float> & audio,
                               int * blocks = nullptr, std::vector<float> * probs = nullptr) {
    // Planning uses a session of its own, so it leaves nothing behind in the one a test runs
    // later. Each piece is a first sample and a sample count.
    SessionPtr session = new_session(model.get());
    std::vector<pk::Piece> plan;
    EXPECT_EQ(pk::plan_longform(internals(session), internals(model), audio.data(),
                                static_cast<int64_t>(audio.size()), plan, probs, blocks),
              MURMEX_STATUS_OK);
    return plan;
}

void join(std::string & into, const std::string & piece) {
    // An empty piece adds no separator: "a", "" and "b" join to "a b", not to "a", two spaces and
    // "b".
    if (piece.empty()) {
        return;
    }
    if (!into.empty()) {
        into.push_back(' ');
    }
    into.append(piece);
}

// What the long-form run must give: each piece run alone, shifted to its place and clamped to its end,
// then reduced to the asked timestamp kind.
Snapshot merge_of_single_runs(murmex_model * model, const std::vector<float> & audio,
                              const std::vector<pk::Piece> & plan, int kind) {
    Snapshot m;
    SessionPtr session = new_session(model);
    for (const pk::Piece & piece : plan) {
        // Each piece is run with token timestamps whatever `kind` says, because that gives all
        // levels and their index ranges. The reduction comes after the merge.
        const murmex_run_params rp = run_params(MURMEX_TIMESTAMPS_TOKEN);
        EXPECT_EQ(murmex_run(session.get(), audio.data() + piece.first, static_cast<int>(piece.second), &rp),
                  MURMEX_STATUS_OK);
        const Snapshot one = snapshot(*session);
        // Kept as a double, since a piece may start between two milliseconds: sample 8 lies at 0.5
        // ms.
        const double offset = static_cast<double>(piece.first) * 1000.0 / hz;
        const double end = static_cast<double>(piece.first + piece.second) * 1000.0 / hz;
        // Adds, clamps and then rounds once. In a piece from sample 480000 with 480000 samples,
        // the offset is 30000 and the end 60000, so a local time of 30080 becomes 60000 and not
        // 60080.
        auto shift = [&](int64_t t) { return std::llround(std::min(end, offset + static_cast<double>(t))); };
        // The three sizes are taken before this piece appends anything, as they are the bases its
        // local indices are moved by. With 12 tokens merged so far, a word whose first_token is 3
        // ends up with 15.
        const auto tokens = static_cast<int32_t>(m.tokens.size());
        const auto words = static_cast<int32_t>(m.words.size());
        const auto segments = static_cast<int32_t>(m.segments.size());
        for (murmex::TokenResult t : one.tokens) {
            t.t0_ms = shift(t.t0_ms);
            t.t1_ms = shift(t.t1_ms);
            // Assigned, not added to: a single run is taken to give at most one segment, so each
            // of the piece's tokens belongs to the segment appended below.
            t.seg_index = segments;
            t.word_index += words;
            m.tokens.push_back(t);
        }
        for (murmex::WordResult w : one.words) {
            w.t0_ms = shift(w.t0_ms);
            w.t1_ms = shift(w.t1_ms);
            w.seg_index = segments;
            w.first_token += tokens;
            m.words.push_back(w);
        }
        for (murmex::SegmentResult g : one.segments) {
            g.t0_ms = shift(g.t0_ms);
            g.t1_ms = shift(g.t1_ms);
            g.first_word += words;
            // Only the start of a range moves; n_words and n_tokens are counts and stay as they
            // are.
            g.first_token += tokens;
            m.segments.push_back(g);
        }
        join(m.text, one.text);
        join(m.raw_text, one.raw_text);
    }
    // Without a segment the snapshot keeps kind 0 and has_result 0, whatever kind was asked for.
    if (m.segments.empty()) {
        return m;
    }
    m.has_result = 1;
    // AUTO is expected to report the token level, the finest one.
    m.kind = kind == MURMEX_TIMESTAMPS_AUTO ? MURMEX_TIMESTAMPS_TOKEN : kind;
    // The three reductions build on each other: WORD passes the first, SEGMENT the first two and
    // NONE all three. Whenever a list is cleared, the ranges that pointed into it are zeroed as
    // well.
    if (m.kind != MURMEX_TIMESTAMPS_TOKEN) {
        m.tokens.clear();
        for (auto & w : m.words) {
            w.first_token = w.n_tokens = 0;
        }
        for (auto & g : m.segments) {
            g.first_token = g.n_tokens = 0;
        }
    }
    if (m.kind == MURMEX_TIMESTAMPS_SEGMENT || m.kind == MURMEX_TIMESTAMPS_NONE) {
        m.words.clear();
        for (auto & g : m.segments) {
            g.first_word = g.n_words = 0;
        }
    }
    // NONE still keeps the segments and their text; just their times are zeroed.
    if (m.kind == MURMEX_TIMESTAMPS_NONE) {
        for (auto & g : m.segments) {
            g.t0_ms = g.t1_ms = 0;
        }
    }
    return m;
}

Snapshot run_long(murmex_model * model, const std::vector<float> & audio, int kind, murmex_status & status) {
    SessionPtr session = new_session(model);
    const murmex_run_params rp = run_params(kind);
    status = murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &rp);
    // The snapshot is taken whatever the status, so a test can also look at what a run without
    // success or without speech leaves.
    return snapshot(*session);
}

TEST(ParakeetLongForm, AlwaysSpeechIsCutHardAtTheSegmentLength) {
    ModelPtr model = vad_model(constant_head(10.0f));
    const std::vector<float> audio = speech_with_pauses(70.0);
    int blocks = 0;
    std::vector<float> probs;
    const std::vector<pk::Piece> plan = plan_of(model, audio, &blocks, &probs);
    // With speech throughout there is no pause to cut at, so 70 s splits into 30, 30 and 10 s,
    // with no gap and no overlap.
    EXPECT_EQ(plan, (std::vector<pk::Piece>{{0, 30 * hz}, {30 * hz, 30 * hz}, {60 * hz, 10 * hz}}));
    EXPECT_EQ(blocks, 1); // 70 s fits one 120 s scan block
    // Guards the front() call below, which needs at least one element.
    ASSERT_FALSE(probs.empty());
    // The sigmoid of the bias, which shows that the constant head and not the audio decides.
    EXPECT_NEAR(probs.front(), 1.0f / (1.0f + std::exp(-10.0f)), 1e-6f);

    // Starts at a failing value, so that OK can come only from the run.
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
    const Snapshot got = run_long(model.get(), audio, MURMEX_TIMESTAMPS_TOKEN, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    expect_same(got, merge_of_single_runs(model.get(), audio, plan, MURMEX_TIMESTAMPS_TOKEN));
    ASSERT_EQ(got.segments.size(), 3u);
    // No time passes the end of its piece, however long the decoder's last token lasts.
    for (const auto & t : got.tokens) {
        // Segment 1 must lie within 30000 to 60000 ms. The last piece is just 10 s long, so its
        // end is 70000 and not 90000.
        const int64_t end = t.seg_index == 2 ? 70000 : (t.seg_index + 1) * 30000;
        EXPECT_LE(t.t1_ms, end);
        EXPECT_GE(t.t0_ms, t.seg_index * 30000);
    }
}

// Under the global symbol budget a decoder that never moves on stops at its step cap in every piece:
// that is no failure, so the later pieces are still transcribed and merged.
TEST(ParakeetLongForm, PiecesStoppedByTheGlobalBudgetAllMerge) {
    FixtureOptions o = constant_head(10.0f);
    o.symbol_budget = "global";
    o.max_symbols = 2000;
    // Zero is the sole duration on offer, so an emitted token leaves the decoder on its frame,
    // while the strong negative blank bias keeps blank from being chosen.
    o.durations = {0};
    o.blank_bias = -20.0f;
    ModelPtr model = vad_model(o);
    const std::vector<float> audio = speech_with_pauses(40.0);
    const std::vector<pk::Piece> plan = plan_of(model, audio);
    // 40 s of constant speech gives a 30 s piece and a 10 s one.
    ASSERT_EQ(plan.size(), 2u);
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
    const Snapshot got = run_long(model.get(), audio, MURMEX_TIMESTAMPS_TOKEN, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    expect_same(got, merge_of_single_runs(model.get(), audio, plan, MURMEX_TIMESTAMPS_TOKEN));
    ASSERT_FALSE(got.segments.empty());
    // A start at or past 30000 ms can only come from the second piece, so that one was run after
    // the first had hit its cap.
    EXPECT_GE(got.segments.back().t0_ms, 30000);
}

TEST(ParakeetLongForm, NeverSpeechPlansNothingAndSucceedsEmpty) {
    ModelPtr model = vad_model(constant_head(-10.0f));
    const std::vector<float> audio = speech_with_pauses(70.0);
    // Probabilities near zero leave no piece at all, even though the audio holds real speech.
    EXPECT_TRUE(plan_of(model, audio).empty());
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
    const Snapshot got = run_long(model.get(), audio, MURMEX_TIMESTAMPS_AUTO, status);
    // Hearing nothing is a success with an empty result, not an error.
    EXPECT_EQ(status, MURMEX_STATUS_OK);
    EXPECT_EQ(got.has_result, 0);
    EXPECT_TRUE(got.text.empty());
    EXPECT_TRUE(got.segments.empty());
}

TEST(ParakeetLongForm, RandomHeadOnSpeechWithPausesMergesTheSingleRuns) {
    FixtureOptions o;
    o.vad = true;
    ModelPtr model = vad_model(o);
    const std::vector<float> audio = speech_with_pauses(70.0);
    const std::vector<pk::Piece> plan = plan_of(model, audio);
    // The checks below say little about merging unless there are several pieces to merge.
    ASSERT_GE(plan.size(), 3u);
    std::string listing;
    int64_t previous_end = 0;
    for (const pk::Piece & p : plan) {
        // Pieces come in time order and may touch but not overlap; each holds at least one sample
        // and at most 30 s.
        EXPECT_GE(p.first, previous_end);
        EXPECT_LE(p.second, 30 * hz);
        EXPECT_GT(p.second, 0);
        previous_end = p.first + p.second;
        // Written as first+count, so a piece from 30 s to 60 s reads "480000+480000".
        listing.append(std::to_string(p.first)).append("+").append(std::to_string(p.second)).append(" ");
    }
    RecordProperty("plan", listing);
    // One plan serves all kinds, as plan_longform is not told which timestamps are wanted.
    for (const int kind : {MURMEX_TIMESTAMPS_AUTO, MURMEX_TIMESTAMPS_NONE, MURMEX_TIMESTAMPS_SEGMENT,
                           MURMEX_TIMESTAMPS_WORD, MURMEX_TIMESTAMPS_TOKEN}) {
        SCOPED_TRACE("timestamps " + std::to_string(kind));
        murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
        const Snapshot got = run_long(model.get(), audio, kind, status);
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        expect_same(got, merge_of_single_runs(model.get(), audio, plan, kind));
        if (kind == MURMEX_TIMESTAMPS_SEGMENT) {
            // One segment per piece that produced text, in absolute time, with no ranges.
            for (const auto & g : got.segments) {
                EXPECT_EQ(g.n_words, 0);
                EXPECT_EQ(g.n_tokens, 0);
            }
            // A piece is at most 30 s long, so a start beyond 30000 ms shows that the piece's
            // offset was added.
            EXPECT_GT(got.segments.back().t0_ms, 30000);
        }
    }
}

TEST(ParakeetLongForm, ABlockUnder320SamplesCountsAsSpeech) {
    ModelPtr model = vad_model(constant_head(-10.0f));
    SessionPtr session = new_session(model.get());
    const std::vector<float> audio = speech_with_pauses(1.0);
    // The scanner is built directly rather than through plan_longform, so the test can choose the
    // start and length of a block. The counter and the lists start empty.
    pk::VadScanner scan{internals(session),
                        internals(model),
                        audio.data(),
                        pk::make_segmenter_config(internals(model).hparams),
                        0,
                        {},
                        {}};
    std::vector<pk::Interval> out;
    // The head on this model would reject everything, so an interval here shows that the head was
    // not asked.
    ASSERT_EQ(scan(100, 319, out), MURMEX_STATUS_OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0].first, 0.0);
    // Times count from the start of the block, not of the audio: the block begins at sample 100,
    // yet the interval runs from 0 to 319 / 16000 = 0.0199375 s.
    EXPECT_DOUBLE_EQ(out[0].second, 319.0 / hz);
    EXPECT_EQ(scan.blocks, 0);
    // From 320 samples on the head runs (and here hears nothing).
    ASSERT_EQ(scan(100, 320, out), MURMEX_STATUS_OK);
    // The same vector is passed again, so its being empty also shows that the earlier interval was
    // not kept.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(scan.blocks, 1);
    EXPECT_EQ(scan.probs.size(), 1u);
}

// Counts the abort callback's calls; at call `trigger` it either aborts or takes the model's front end away
// (so the next piece fails), giving it back afterwards.
struct Interference {
    // Shared by both interference tests through abort_user_data, so it must outlive the run it is
    // hooked into.
    int calls = 0;
    int trigger = 0;
    bool abort = true;
    pk::ParakeetModel * model = nullptr;
    std::unique_ptr<murmex::MelFrontend> kept;

    static int callback(void * self) {
        auto & i = *static_cast<Interference *>(self);
        // Counted from 1 and raised before the comparison, so trigger 4 acts on the fourth call
        // alone; calls before and after it return 0.
        if (++i.calls != i.trigger) {
            return 0;
        }
        if (i.abort) {
            return 1;
        }
        // Returning 0 lets the run go on, and it then fails where it next needs the front end.
        i.kept = std::move(i.model->frontend);
        return 0;
    }
    ~Interference() {
        // When aborting, nothing was taken: `kept` is empty and the null model pointer is not
        // touched.
        if (kept) {
            model->frontend = std::move(kept);
        }
    }
};

TEST(ParakeetLongForm, AbortBetweenPiecesLeavesNoMergedResult) {
    ModelPtr model = vad_model(constant_head(10.0f));
    const std::vector<float> audio = speech_with_pauses(70.0);
    SessionPtr session = new_session(model.get());
    // Calls: the one scan block, then per piece the loop's check and the single run's.
    Interference abort_second{0, 4, true, nullptr, {}};
    internals(session).abort_callback = &Interference::callback;
    internals(session).abort_user_data = &abort_second;
    const murmex_run_params rp = run_params(MURMEX_TIMESTAMPS_AUTO);
    EXPECT_EQ(murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &rp),
              MURMEX_STATUS_ABORTED);
    // The run stops at the aborting call and does not ask again.
    EXPECT_EQ(abort_second.calls, 4);
    EXPECT_EQ(internals(session).aborted, 1);
    EXPECT_EQ(internals(session).has_result, 0);
    EXPECT_TRUE(internals(session).segments.empty());
    EXPECT_STREQ(murmex_full_text(session.get()), "");
}

// The second piece fails before it decodes anything: the merge of the first is dropped with it.
TEST(ParakeetLongForm, AFailingPieceDropsTheMergedResult) {
    ModelPtr model = vad_model(constant_head(10.0f));
    const std::vector<float> audio = speech_with_pauses(70.0);
    const std::vector<pk::Piece> plan = plan_of(model, audio);
    ASSERT_EQ(plan.size(), 3u);
    // The first piece must give text by itself; otherwise an empty result below would not show
    // that anything was dropped.
    ASSERT_FALSE(merge_of_single_runs(model.get(), audio, {plan[0]}, MURMEX_TIMESTAMPS_WORD).text.empty());

    SessionPtr session = new_session(model.get());
    // Call 4 is once more the check before the second piece, so the scan and the first piece still
    // have the front end. The const_cast is needed because internals gives a const model here.
    Interference fail_second{0, 4, false, &const_cast<pk::ParakeetModel &>(internals(model)), {}};
    internals(session).abort_callback = &Interference::callback;
    internals(session).abort_user_data = &fail_second;
    murmex_test::LogCapture log;
    const murmex_run_params rp = run_params(MURMEX_TIMESTAMPS_WORD);
    EXPECT_EQ(murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &rp),
              MURMEX_STATUS_INVALID_ARGUMENT);
    // The message ties the failure to the missing front end and not to some other invalid
    // argument.
    EXPECT_TRUE(log.contains("model has no MelFrontend"));
    EXPECT_EQ(internals(session).has_result, 0);
    EXPECT_TRUE(internals(session).segments.empty());
    EXPECT_TRUE(internals(session).words.empty());
    EXPECT_STREQ(murmex_full_text(session.get()), "");
}

} // namespace
