// The run-parameter checks before a run, the options record's derived values (temperatures, first
// timestamp limit), the transcript prefix and the previous-text prompt, on the small model.

#include "arch/whisper/run_options.h"

#include "log_capture.h"
#include "small_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace whisper_test {
namespace {

namespace wh = murmex::whisper;
using murmex_test::LogCapture;

// The init call fills in the size and kind that check_run_params examines, so a test sets only the
// fields it is about. The "fresh record" case pins that an unedited record passes.
murmex_whisper_run_ext defaults() {
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    return ext;
}

// One row of the table: edit changes otherwise valid parameters, then the status is compared and,
// unless message is null, the log is searched for message. Because edit is a plain function
// pointer, the lambdas can capture nothing, and data they point to has to outlive the call.
struct CheckCase {
    const char * name;
    void (*edit)(murmex_run_params &, murmex_whisper_run_ext &);
    murmex_status status;
    const char * message;
};

// Kept at namespace scope because a case stores only this pointer in the parameters, and the check
// reads it after the edit has returned.
const char * const generic_terms[] = {"Sonvera"};

TEST(WhisperRunOptions, ChecksBeforeARun) {
    ModelPtr model = load_small();
    ASSERT_NE(model, nullptr);
    SessionPtr session = open_session(model);
    const CheckCase cases[] = {
        {"no record", [](murmex_run_params & p, murmex_whisper_run_ext &) { p.ext = nullptr; },
         MURMEX_STATUS_OK, nullptr},
        {"fresh record", [](murmex_run_params &, murmex_whisper_run_ext &) {}, MURMEX_STATUS_OK, nullptr},
        {"short record", [](murmex_run_params &, murmex_whisper_run_ext & e) { e.struct_size = 72; },
         MURMEX_STATUS_BAD_STRUCT_SIZE, nullptr},
        {"other kind", [](murmex_run_params &, murmex_whisper_run_ext & e) { e.kind = MURMEX_EXT_KIND_MSST; },
         MURMEX_STATUS_INVALID_ARGUMENT, nullptr},
        {"prefix with segment timestamps",
         [](murmex_run_params & p, murmex_whisper_run_ext &) {
             p.prefix = "ab";
             p.timestamps = 2;
         },
         MURMEX_STATUS_INVALID_ARGUMENT, "does not compose with segment timestamps"},
        {"blank prefix with segment timestamps",
         [](murmex_run_params & p, murmex_whisper_run_ext &) {
             // Blank text gives no tokens in tokenize_prefix, yet the combination is refused all
             // the same, so the refusal does not depend on the prefix having tokens.
             p.prefix = "  \t";
             p.timestamps = 2;
         },
         MURMEX_STATUS_INVALID_ARGUMENT, "does not compose with segment timestamps"},
        {"prefix with automatic timestamps",
         [](murmex_run_params & p, murmex_whisper_run_ext &) {
             p.prefix = "ab";
             // Value 1 leaves the choice to the run, which switches timestamps off under a prefix,
             // so nothing conflicts; value 2 above demands segment times.
             p.timestamps = 1;
         },
         MURMEX_STATUS_OK, nullptr},
        // One leading space and one token per letter: 16 tokens, half the decoder context of 32.
        {"prefix of half the context",
         [](murmex_run_params & p, murmex_whisper_run_ext &) { p.prefix = "cdefghijklmnopq"; },
         MURMEX_STATUS_INVALID_ARGUMENT, "transcript prefix is 16 tokens; the limit is 15"},
        {"prefix just below the limit",
         [](murmex_run_params & p, murmex_whisper_run_ext &) { p.prefix = "cdefghijklmnop"; },
         MURMEX_STATUS_OK, nullptr},
        {"prefix smuggling a special token",
         [](murmex_run_params & p, murmex_whisper_run_ext &) { p.prefix = "hi <|endoftext|>"; },
         MURMEX_STATUS_INVALID_ARGUMENT, nullptr},
        {"generic prompt with an initial prompt",
         [](murmex_run_params & p, murmex_whisper_run_ext & e) {
             p.prompt = "context";
             e.initial_prompt = "earlier";
         },
         MURMEX_STATUS_INVALID_ARGUMENT, "cannot be combined"},
        {"vocabulary with prompt tokens",
         [](murmex_run_params & p, murmex_whisper_run_ext & e) {
             // Static, since the record keeps a pointer to the ids and they are read after this
             // lambda has returned.
             static const int32_t ids[] = {5};
             p.vocabulary = generic_terms;
             p.n_vocabulary = 1;
             e.prompt_tokens = ids;
             e.n_prompt_tokens = 1;
         },
         MURMEX_STATUS_INVALID_ARGUMENT, "cannot be combined"},
        {"generic prompt with an empty initial prompt",
         [](murmex_run_params & p, murmex_whisper_run_ext & e) {
             p.prompt = "context";
             // An empty string counts as no initial prompt, so the generic prompt stands alone and
             // the two do not clash.
             e.initial_prompt = "";
         },
         MURMEX_STATUS_OK, nullptr},
        {"temperature not a number",
         [](murmex_run_params &, murmex_whisper_run_ext & e) { e.temperature = std::nanf(""); },
         MURMEX_STATUS_INVALID_ARGUMENT, "must be finite"},
        {"infinite threshold",
         [](murmex_run_params &, murmex_whisper_run_ext & e) {
             // Infinity in this threshold is refused with the same message as NaN in the
             // temperature, unlike infinity in max_initial_timestamp below.
             e.logprob_thold = -std::numeric_limits<float>::infinity();
         },
         MURMEX_STATUS_INVALID_ARGUMENT, "must be finite"},
        {"tiny increment", [](murmex_run_params &, murmex_whisper_run_ext & e) { e.temperature_inc = 1e-9f; },
         MURMEX_STATUS_INVALID_ARGUMENT, "more than 101 temperatures"},
        {"101 temperatures",
         [](murmex_run_params &, murmex_whisper_run_ext & e) { e.temperature_inc = 0.01f; }, MURMEX_STATUS_OK,
         nullptr},
        {"no first timestamp limit",
         [](murmex_run_params &, murmex_whisper_run_ext & e) {
             // Infinity is a legal value for this field: max_initial_index turns it into -1, which
             // means no limit.
             e.max_initial_timestamp = std::numeric_limits<float>::infinity();
         },
         MURMEX_STATUS_OK, nullptr},
    };
    for (const CheckCase & c : cases) {
        SCOPED_TRACE(c.name);
        murmex_run_params params = run_params();
        // Both records are rebuilt for each case, so one edit cannot leak into the next; only the
        // session is shared. The extension is attached before the edit, which lets the "no record"
        // case detach it again.
        murmex_whisper_run_ext ext = defaults();
        params.ext = &ext;
        c.edit(params, ext);
        // The capture starts after the edit and ends with the loop body, so a matching message
        // comes from this case's check and not from an earlier one.
        LogCapture log;
        EXPECT_EQ(wh::check_run_params(session.get(), params), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message));
        }
    }
}

// Acceptance depends on the slot as well as the kind: the Whisper run record is taken in the run
// slot and refused in the stream slot, and another kind is refused even in the run slot.
TEST(WhisperRunOptions, RecordKindIsAcceptedOnlyForRuns) {
    ModelPtr model = load_small();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(murmex_model_accepts_ext_kind(model.get(), MURMEX_EXT_RUN, MURMEX_EXT_KIND_WHRN), 1);
    EXPECT_EQ(murmex_model_accepts_ext_kind(model.get(), MURMEX_EXT_STREAM, MURMEX_EXT_KIND_WHRN), 0);
    EXPECT_EQ(murmex_model_accepts_ext_kind(model.get(), MURMEX_EXT_RUN, MURMEX_EXT_KIND_MSST), 0);
}

// The list starts at the first temperature and climbs by the increment up to and including 1.0:
// 0.5 with 0.2 gives 0.5, 0.7 and 0.9, as 1.1 would be too high. A zero or negative increment, or
// a start already above 1.0, leaves just the first value, so these lists are not empty. By the
// same count, an increment of 0.01 from 0 gives the 101 temperatures accepted above.
TEST(WhisperRunOptions, TemperaturesAndFirstTimestampLimit) {
    const struct {
        float first, inc;
        std::vector<float> expected;
    } lists[] = {
        {0.0f, 0.2f, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}},
        {0.5f, 0.2f, {0.5f, 0.7f, 0.9f}},
        {0.0f, 0.0f, {0.0f}},
        {0.3f, -1.0f, {0.3f}},
        {1.5f, 0.2f, {1.5f}},
    };
    for (const auto & l : lists) {
        murmex_whisper_run_ext ext = defaults();
        ext.temperature = l.first;
        ext.temperature_inc = l.inc;
        const std::vector<float> got = wh::temperature_list(ext);
        // The sizes have to agree before the loop indexes both lists by the same i.
        ASSERT_EQ(got.size(), l.expected.size()) << l.first << " + " << l.inc;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], l.expected[i], 1e-5) << i;
        }
    }
    const struct {
        float seconds;
        // Seconds divided by the 0.02 s timestamp step: 1.0 gives 50, and 0.05 is two and a half
        // steps and gives 2. Negative, infinite and NaN limits give -1, for no limit, while 0 is a
        // real limit that allows only the first timestamp.
        int32_t index;
    } limits[] = {{1.0f, 50},
                  {0.0f, 0},
                  {0.05f, 2},
                  {-0.5f, -1},
                  {std::numeric_limits<float>::infinity(), -1},
                  {std::nanf(""), -1},
                  // Clamped to the vocabulary before it becomes an integer.
                  {3e38f, 128}};
    for (const auto & l : limits) {
        murmex_whisper_run_ext ext = defaults();
        ext.max_initial_timestamp = l.seconds;
        EXPECT_EQ(wh::max_initial_index(ext, 128), l.index) << l.seconds;
    }
}

// The same ids vector is passed to every call, so the exact comparisons also show that a call
// replaces the old contents instead of appending to them.
TEST(WhisperRunOptions, PrefixAndPreviousTextTokens) {
    ModelPtr model = load_small();
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    std::vector<int32_t> ids;
    EXPECT_EQ(wh::tokenize_prefix(m, nullptr, ids), MURMEX_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(wh::tokenize_prefix(m, " \r\n", ids), MURMEX_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    // The outer blanks are trimmed and one leading space is put back. The printable bytes 0x20 to
    // 0x7E take ids 0 to 94, so the merged "ab" is 95 and c is 99 - 32 = 67.
    ASSERT_EQ(wh::tokenize_prefix(m, "  ab c ", ids), MURMEX_STATUS_OK);
    // " ab c": the space, the merged "ab", the space and c (byte pieces from 0x20).
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 95, 0, 'c' - 0x20}));

    const int32_t P = wh::start_of_previous_id(m);
    EXPECT_EQ(P, small_prev);
    murmex_whisper_run_ext ext = defaults();
    // The initial prompt gets the same treatment as the prefix: trimmed, then given one leading
    // space.
    ext.initial_prompt = "\t ab ";
    ASSERT_EQ(wh::initial_tokens(m, ext, P, ids), MURMEX_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 95}));
    // An unknown "<|...|>" is ordinary text; a special piece is refused.
    ext.initial_prompt = "<|zz|>";
    EXPECT_EQ(wh::initial_tokens(m, ext, P, ids), MURMEX_STATUS_OK);
    LogCapture log;
    ext.initial_prompt = "a <|startofprev|> b";
    EXPECT_EQ(wh::initial_tokens(m, ext, P, ids), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("initial_prompt contains disallowed special token \"<|startofprev|>\" (id 103)"));

    const int32_t given[] = {5, 6, 7, 8};
    // The refused text is still in initial_prompt here, so the OK below shows that explicit tokens
    // take precedence and the text is not examined. The ids come back unchanged.
    ext.prompt_tokens = given;
    ext.n_prompt_tokens = 4;
    ASSERT_EQ(wh::initial_tokens(m, ext, P, ids), MURMEX_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>(given, given + 4)));
    const int32_t leading_previous[] = {small_prev, 5};
    ext.prompt_tokens = leading_previous;
    ext.n_prompt_tokens = 2;
    EXPECT_EQ(wh::initial_tokens(m, ext, P, ids), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("must not include <|startofprev|> (id 103) at index 0"));
    // The ids index the embedding table.
    for (const int32_t bad : {-1, 128}) {
        // Valid ids run from 0 to 127, and these two lie just outside at either end. The bad id is
        // second, so a check of the first entry alone would not catch it.
        const int32_t outside[] = {5, bad};
        ext.prompt_tokens = outside;
        EXPECT_EQ(wh::initial_tokens(m, ext, P, ids), MURMEX_STATUS_INVALID_ARGUMENT) << bad;
    }

    murmex_run_params params = run_params();
    // The last member holds the tokens carried over from earlier text. The context keeps a pointer
    // to params, which is why setting params.prompt further down affects the next build.
    wh::ContextPrompt context{&m, &params, P, small_eot, {5, 6, 7, 8}};
    // With room for three of the four tokens the oldest is dropped, keeping the text nearest to
    // the coming audio.
    ASSERT_EQ(context.build(3, ids), MURMEX_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{6, 7, 8}));
    // Negative room is not an error; it simply leaves no prompt.
    ASSERT_EQ(context.build(-2, ids), MURMEX_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    // The generic prompt replaces the carried tokens: there is room for ten, yet 5 to 8 do not
    // appear.
    params.prompt = "ab";
    ASSERT_EQ(context.build(10, ids), MURMEX_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 95}));
    // With -1 the model has no start-of-previous token, so a prompt that needs one fails with a
    // status that points to the model file.
    context.start_of_previous = -1;
    EXPECT_EQ(context.build(10, ids), MURMEX_STATUS_GGUF_LOAD_ERROR);
}

} // namespace
} // namespace whisper_test
