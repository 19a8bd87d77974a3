// The order in which murmex_run checks a request, as one table: each row changes a fresh model and
// request and names the status it must end with, and whether the family's run was reached.
#include <gtest/gtest.h>

#include "fake_family.h"
#include "log_capture.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Matches the start of a request extension: 8 bytes of size, 4 of kind and 4 reserved, 16 in all.
// The cases point `ext` at one of these, so the size it declares can be made to disagree with the
// 16 bytes really there.
struct ExtRecord {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
};

// Declares 12 bytes, less than the 16-byte header. Its kind is the one the fake model accepts in
// `run_ext`, so the size is the only thing that can get it refused.
const ExtRecord short_ext{12, MURMEX_EXT_KIND_WHRN, 0};
// Well formed at 16 bytes, so its refusal comes from the kind alone.
const ExtRecord stream_ext{16, MURMEX_EXT_KIND_PKST, 0};
const ExtRecord run_ext{16, MURMEX_EXT_KIND_WHRN, 0};
const char * const three_terms[] = {"alpha", "beta", "gamma"};
// The null sits at index 1, so the request must pass a count of 2 for the check to meet it.
const char * const null_term[] = {"alpha", nullptr};

// One row of the table. `setup` changes the model or session, then `request` changes parameters
// that already hold their defaults. The fields after `reaches_run` are filled by position, so a
// row that needs a late one must spell out those before it: "no samples" writes nullptr, false,
// false to get to its count of 0.
struct ValidationCase {
    const char * name;
    std::function<void(fake_family::FakeModel &, murmex_session &)> setup;
    std::function<void(murmex_run_params &)> request;
    murmex_status expected;
    // Compared with the fake family's call counter 4: exactly one call when true, none when false.
    bool reaches_run;
    // Null means the row makes no claim about the log.
    const char * logged = nullptr; // a part of a message that must have been logged
    bool null_session = false;
    bool nan_sample = false;
    // Equals the length of the sample buffer the test builds, so a row may lower it but must not
    // raise it.
    int count = 1600;
};

const auto no_setup = [](fake_family::FakeModel &, murmex_session &) {};
const auto no_change = [](murmex_run_params &) {};

// Once languages are declared, a code outside the list, such as "zz", is refused; a model that
// declares none accepts the same code.
void with_languages(fake_family::FakeModel & m, murmex_session &) {
    m.set_languages({"en", "de"});
}

// Both pairs start from "en". "de" is a declared language and "fr" a declared target, yet "de>fr"
// is not a pair, which lets a row fail on the pair check alone.
void translating_model(fake_family::FakeModel & m, murmex_session &) {
    m.capabilities.supports_translate = 1;
    m.set_languages({"en", "de", "fr"});
    m.set_target_languages({"de", "fr"});
    m.set_translation_pairs({"en>de", "en>fr"});
}

// Adds the flag with |= so that the vocabulary feature the model was made with stays set.
void instruct_model(fake_family::FakeModel & m, murmex_session &) {
    m.features |= MURMEX_FEATURE_INSTRUCT;
}

// The table is built on the first call and shared afterwards. Its lambdas capture nothing and
// change only the objects handed to them, so no row depends on another having run.
const std::vector<ValidationCase> & cases() {
    static const std::vector<ValidationCase> table = {
        {"nan sample before the null session", no_setup, no_change, MURMEX_STATUS_INVALID_ARGUMENT, false,
         nullptr, true, true},
        {"null session", no_setup, no_change, MURMEX_STATUS_INVALID_ARGUMENT, false, nullptr, true},
        {"nan sample", no_setup, no_change, MURMEX_STATUS_INVALID_ARGUMENT, false, nullptr, false, true},
        {"no samples", no_setup, no_change, MURMEX_STATUS_INVALID_ARGUMENT, false, nullptr, false, false, 0},
        {"record of 67 bytes", no_setup, [](murmex_run_params & p) { p.struct_size = 67; },
         MURMEX_STATUS_BAD_STRUCT_SIZE, false},
        {"record of 68 bytes takes defaults beyond", no_setup,
         [](murmex_run_params & p) {
             p.struct_size = 68;
             p.vocabulary = three_terms;
             // With a full-size record a negative count ends in MURMEX_STATUS_INVALID_ARGUMENT, as
             // a later row shows, so an OK here proves that this value was not used.
             p.n_vocabulary = -5; // beyond 68 bytes: never read
         },
         MURMEX_STATUS_OK, true},
        {"active stream",
         [](fake_family::FakeModel &, murmex_session & s) { s.stream_state = MURMEX_STREAM_ACTIVE; },
         no_change, MURMEX_STATUS_INVALID_ARGUMENT, false},
        {"extension shorter than its header", no_setup, [](murmex_run_params & p) { p.ext = &short_ext; },
         MURMEX_STATUS_BAD_STRUCT_SIZE, false},
        {"extension of a kind the model refuses", no_setup,
         [](murmex_run_params & p) { p.ext = &stream_ext; }, MURMEX_STATUS_INVALID_ARGUMENT, false},
        {"extension the model accepts", no_setup, [](murmex_run_params & p) { p.ext = &run_ext; },
         MURMEX_STATUS_OK, true},
        {"task 3 before timestamps and language", with_languages,
         [](murmex_run_params & p) {
             // Three faults at once, each with a status of its own: the task gives
             // INVALID_ARGUMENT, token timestamps UNSUPPORTED_TIMESTAMPS and "zz"
             // UNSUPPORTED_LANGUAGE. The status returned therefore tells which check ran first.
             p.task = 3;
             p.timestamps = MURMEX_TIMESTAMPS_TOKEN;
             p.language = "zz";
         },
         MURMEX_STATUS_INVALID_ARGUMENT, false},
        {"diarize 3", no_setup, [](murmex_run_params & p) { p.diarize = 3; }, MURMEX_STATUS_INVALID_ARGUMENT,
         false},
        {"token timestamps on a word model", no_setup,
         [](murmex_run_params & p) { p.timestamps = MURMEX_TIMESTAMPS_TOKEN; },
         MURMEX_STATUS_UNSUPPORTED_TIMESTAMPS, false},
        {"word timestamps on a word model", no_setup,
         [](murmex_run_params & p) { p.timestamps = MURMEX_TIMESTAMPS_WORD; }, MURMEX_STATUS_OK, true},
        {"no timestamps on a model without any",
         [](fake_family::FakeModel & m, murmex_session &) {
             m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
         },
         [](murmex_run_params & p) { p.timestamps = MURMEX_TIMESTAMPS_NONE; }, MURMEX_STATUS_OK, true},
        {"segment timestamps on a model declaring AUTO",
         [](fake_family::FakeModel & m, murmex_session &) {
             // AUTO as the declared maximum does not stand for "any kind": an explicit request for
             // segments is still refused.
             m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_AUTO;
         },
         [](murmex_run_params & p) { p.timestamps = MURMEX_TIMESTAMPS_SEGMENT; },
         MURMEX_STATUS_UNSUPPORTED_TIMESTAMPS, false},
        {"any language on a model declaring none", no_setup, [](murmex_run_params & p) { p.language = "zz"; },
         MURMEX_STATUS_OK, true},
        {"unknown language", with_languages, [](murmex_run_params & p) { p.language = "zz"; },
         MURMEX_STATUS_UNSUPPORTED_LANGUAGE, false},
        {"translate on a model that cannot", no_setup,
         [](murmex_run_params & p) { p.task = MURMEX_TASK_TRANSLATE; }, MURMEX_STATUS_UNSUPPORTED_TASK,
         false},
        {"unknown language comes before the translate check", with_languages,
         [](murmex_run_params & p) {
             // This model cannot translate either, which alone would give UNSUPPORTED_TASK; the
             // language status shows which check came first.
             p.task = MURMEX_TASK_TRANSLATE;
             p.language = "zz";
         },
         MURMEX_STATUS_UNSUPPORTED_LANGUAGE, false},
        {"target not declared", translating_model,
         [](murmex_run_params & p) {
             p.task = MURMEX_TASK_TRANSLATE;
             p.target_language = "ja";
         },
         MURMEX_STATUS_UNSUPPORTED_LANGUAGE, false},
        {"pair not allowed", translating_model,
         [](murmex_run_params & p) {
             // Source and target each pass their own list; only the missing "de>fr" entry refuses
             // the request.
             p.task = MURMEX_TASK_TRANSLATE;
             p.language = "de";
             p.target_language = "fr";
         },
         MURMEX_STATUS_UNSUPPORTED_LANGUAGE, false},
        {"allowed pair", translating_model,
         [](murmex_run_params & p) {
             p.task = MURMEX_TASK_TRANSLATE;
             p.language = "en";
             p.target_language = "de";
         },
         MURMEX_STATUS_OK, true},
        {"negative vocabulary count", no_setup, [](murmex_run_params & p) { p.n_vocabulary = -1; },
         MURMEX_STATUS_INVALID_ARGUMENT, false, "murmex_run: vocabulary is NULL or n_vocabulary is negative"},
        {"vocabulary with a null entry", no_setup,
         [](murmex_run_params & p) {
             p.vocabulary = null_term;
             p.n_vocabulary = 2;
         },
         MURMEX_STATUS_INVALID_ARGUMENT, false, "murmex_run: vocabulary has a NULL entry"},
        {"prefix without the feature", no_setup, [](murmex_run_params & p) { p.prefix = "so"; },
         MURMEX_STATUS_INVALID_ARGUMENT, false, "does not support a transcript prefix"},
        {"instruct without the feature", no_setup,
         [](murmex_run_params & p) {
             // The prompt is filled in so that the missing feature is the only fault.
             p.task = MURMEX_TASK_INSTRUCT;
             p.prompt = "summarise";
         },
         MURMEX_STATUS_UNSUPPORTED_TASK, false, "does not support MURMEX_TASK_INSTRUCT"},
        {"instruct with an empty prompt", instruct_model,
         [](murmex_run_params & p) {
             p.task = MURMEX_TASK_INSTRUCT;
             p.prompt = "";
         },
         MURMEX_STATUS_INVALID_ARGUMENT, false,
         "murmex_run: MURMEX_TASK_INSTRUCT requires a non-empty prompt"},
        {"instruct with an empty target language", instruct_model,
         [](murmex_run_params & p) {
             p.task = MURMEX_TASK_INSTRUCT;
             p.prompt = "summarise";
             // An empty string still counts as a target language given, so it is refused rather
             // than taken as none.
             p.target_language = "";
         },
         MURMEX_STATUS_INVALID_ARGUMENT, false, "does not take a target_language"},
        {"instruct with segment timestamps", instruct_model,
         [](murmex_run_params & p) {
             p.task = MURMEX_TASK_INSTRUCT;
             p.prompt = "summarise";
             // Refused by the instruct rule with INVALID_ARGUMENT, not with the
             // UNSUPPORTED_TIMESTAMPS that a model's own timestamp limit gives.
             p.timestamps = MURMEX_TIMESTAMPS_SEGMENT;
         },
         MURMEX_STATUS_INVALID_ARGUMENT, false, "supports timestamps NONE or AUTO only"},
        {"instruct with a prefix", instruct_model,
         [](murmex_run_params & p) {
             p.task = MURMEX_TASK_INSTRUCT;
             p.prompt = "summarise";
             // The model lacks the prefix feature as well, but the message expected is the one
             // about instruct.
             p.prefix = "so";
         },
         MURMEX_STATUS_INVALID_ARGUMENT, false,
         "a transcript prefix is not supported with MURMEX_TASK_INSTRUCT"},
        {"pnc the model cannot switch only warns", no_setup,
         [](murmex_run_params & p) { p.pnc = MURMEX_TRISTATE_ON; }, MURMEX_STATUS_OK, true,
         "murmex_run: caller requested pnc=ON but model 'fake_family' (variant 'tiny') does not support pnc "
         "control"},
        {"vocabulary the model cannot take is dropped",
         [](fake_family::FakeModel & m, murmex_session &) { m.features = 0; },
         [](murmex_run_params & p) {
             // Setup has cleared every feature, so the valid three-term list is dropped with a
             // warning and the run goes on.
             p.vocabulary = three_terms;
             p.n_vocabulary = 3;
         },
         MURMEX_STATUS_OK, true, "does not support vocabulary; ignoring 3 term(s)"},
        {"prompt without a slot is dropped", no_setup, [](murmex_run_params & p) { p.prompt = "context"; },
         MURMEX_STATUS_OK, true, "has no context-prompt slot; ignoring prompt"},
        {"the family's own check comes last", no_setup, [](murmex_run_params & p) { p.language = "xx"; },
         MURMEX_STATUS_UNSUPPORTED_LANGUAGE, false},
        {"a finalized stream ends with the run",
         [](fake_family::FakeModel &, murmex_session & s) { s.stream_state = MURMEX_STREAM_FINALIZED; },
         no_change, MURMEX_STATUS_OK, true},
    };
    return table;
}

} // namespace

TEST(RunValidation, ChecksComeInTheirFixedOrder) {
    for (const ValidationCase & c : cases()) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so that a row is matched against its own messages.
        murmex_test::LogCapture log;
        // The baseline that `no_setup` rows rely on: vocabulary is supported, and word timestamps
        // are the finest kind.
        std::unique_ptr<fake_family::FakeModel> model(
            fake_family::make_model(MURMEX_FEATURE_VOCABULARY, MURMEX_TIMESTAMPS_WORD));
        murmex_session * session = nullptr;
        ASSERT_EQ(murmex_session_init(model.get(), nullptr, &session), MURMEX_STATUS_OK);
        // Runs after the session exists because some rows set its stream state; changes to the
        // model still count, since murmex_run looks at them later.
        c.setup(*model, *session);
        murmex_run_params params;
        murmex_run_params_init(&params);
        c.request(params);
        std::vector<float> samples(1600, 0.25f);
        if (c.nan_sample) {
            // Placed in the middle, where a check of only the first or last sample would miss it.
            samples[800] = std::nanf("");
        }
        // The counters belong to the fake family, not to one session, so they are cleared right
        // before the call under test.
        fake_family::reset_calls();
        // A null-session row still keeps its real session, which the checks below read and the end
        // of the loop frees.
        const murmex_status status =
            murmex_run(c.null_session ? nullptr : session, samples.data(), c.count, &params);
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(fake_family::calls(4), c.reaches_run ? 1 : 0);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << "missing log: " << c.logged;
        }
        if (c.reaches_run) {
            // Holds for the row that starts from a finalized stream too.
            EXPECT_EQ(session->stream_state, MURMEX_STREAM_IDLE);
            EXPECT_EQ(session->compute_ctx, nullptr) << "compute released after the run";
            EXPECT_EQ(static_cast<fake_family::FakeSession *>(session)->resets, 1);
        } else {
            EXPECT_EQ(static_cast<fake_family::FakeSession *>(session)->resets, 0)
                << "rejected before any work";
        }
        // The session goes first; its model is released when the loop body ends.
        murmex_session_free(session);
    }
}

// Vocabulary and prompt are both unsupported here, since the model is made with no features. The
// run must succeed while the family sees neither, which is read from what the fake session
// recorded.
TEST(RunValidation, SanitizedRequestReachesTheFamily) {
    std::unique_ptr<fake_family::FakeModel> model(fake_family::make_model(0, MURMEX_TIMESTAMPS_WORD));
    murmex_session * session = nullptr;
    ASSERT_EQ(murmex_session_init(model.get(), nullptr, &session), MURMEX_STATUS_OK);
    murmex_test::LogCapture log;
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.vocabulary = three_terms;
    params.n_vocabulary = 3;
    params.prompt = "context";
    std::vector<float> samples(1600, 0.0f);
    ASSERT_EQ(murmex_run(session, samples.data(), 1600, &params), MURMEX_STATUS_OK);
    auto * fake = static_cast<fake_family::FakeSession *>(session);
    EXPECT_EQ(fake->last_vocabulary, 0);
    EXPECT_EQ(fake->last_prompt, "");
    // Exactly one warning per run, not merely at least one.
    EXPECT_EQ(log.count_containing("ignoring 3 term(s)"), 1);
    murmex_session_free(session);
}

// With 333 samples the fake ends truncated, where 1600 samples end OK in the tests above. The text
// must stay readable after that status, and null parameters must be accepted.
TEST(RunValidation, TruncatedRunKeepsItsPartialResult) {
    std::unique_ptr<fake_family::FakeModel> model(fake_family::make_model(0, MURMEX_TIMESTAMPS_WORD));
    murmex_session * session = nullptr;
    ASSERT_EQ(murmex_session_init(model.get(), nullptr, &session), MURMEX_STATUS_OK);
    std::vector<float> samples(333, 0.0f);
    EXPECT_EQ(murmex_run(session, samples.data(), 333, nullptr), MURMEX_STATUS_OUTPUT_TRUNCATED);
    EXPECT_STREQ(murmex_full_text(session), "heard 333 samples");
    murmex_session_free(session);
}
