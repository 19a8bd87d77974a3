// The murmex_langid_ functions around a fake family whose logits each test sets.

#include "core/model.h"
#include "langid/langid_session.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Shared by the tests and fake_run, because the operation tables hold plain function pointers that
// carry no state. The tests set the first three fields, and fake_run writes the last two.
struct FakeBehaviour {
    std::vector<float> logits;
    murmex_status status = MURMEX_STATUS_OK;
    bool throw_error = false;
    int last_n_samples = 0;
    int runs = 0;
};
FakeBehaviour fake;

struct FakeModel : murmex_model {
    murmex::LabelTable labels;
};

struct FakeSession : murmex_langid_session {
    // Counts the calls, so tests can check that a run gives its compute resources back.
    void reset_hook() override { ++releases; }
    int releases = 0;
};

const murmex::LabelTable & fake_labels(const murmex_model * model) {
    // The cast holds because the tests in this file pass only FakeModel objects through this
    // table.
    return static_cast<const FakeModel *>(model)->labels;
}

murmex_langid_session * fake_init(murmex_model *, const murmex_langid_session_params *) {
    // The caller owns the session. Both arguments are ignored, so the model and thread count that
    // a later test finds on a session were stored by the interface and not here.
    return new FakeSession();
}

murmex_status fake_run(murmex_langid_session *, const float *, int n, std::vector<float> & logits) {
    // Counted before the throw, so `runs` tells whether the family was reached at all, even when
    // it fails.
    ++fake.runs;
    fake.last_n_samples = n;
    if (fake.throw_error) {
        throw std::runtime_error("kaboom");
    }
    logits = fake.logits;
    return fake.status;
}

const murmex::LangidOps fake_langid = {fake_labels, fake_init, fake_run};
// The entries are positional, with the langid table second to last. A change to the fields of
// ArchOps has to be followed here.
const murmex::ArchOps fake_ops = {"fake_langid", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr,       nullptr, nullptr, nullptr, nullptr, &fake_langid, nullptr};

struct SessionFree {
    void operator()(murmex_langid_session * s) const { murmex_langid_session_free(s); }
};
using SessionPtr = std::unique_ptr<murmex_langid_session, SessionFree>;

class LangidInterface : public ::testing::Test {
protected:
    void SetUp() override {
        // The state is global, so it is reset here to keep one test's settings out of the next.
        fake = FakeBehaviour{};
        fake.logits = {1.0f, 2.0f, 0.5f, -1.0f};
        model.ops = &fake_ops;
        model.roles = MURMEX_ROLE_LANGID;
        // Label indices follow this order: en 0, de 1, fr 2, es 3. The aliases are written as
        // alias=code, so "eng" stands for label 0 and "deu" for label 1.
        ASSERT_EQ(murmex::LabelTable::build({"en", "de", "fr", "es"}, {"English", "German", "French", "Spanish"},
                                            {"eng=en", "deu=de"}, "fake", model.labels),
                  0);
        murmex_langid_session * raw = nullptr;
        // Null parameters are accepted and mean the defaults.
        ASSERT_EQ(murmex_langid_session_init(&model, nullptr, &raw), 0);
        session.reset(raw);
    }

    // The sample values do not matter as long as they are finite, since the fake looks only at
    // their count.
    murmex_status run(int n_samples, const murmex_langid_params * params = nullptr) {
        std::vector<float> samples(static_cast<size_t>(n_samples), 0.01f);
        return murmex_langid_run(session.get(), samples.data(), n_samples, params);
    }

    murmex_langid_result result() const {
        murmex_langid_result r;
        murmex_langid_result_init(&r);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(murmex_langid_get_result(session.get(), &r), 0);
        return r;
    }

    murmex_langid_candidate candidate(int i) const {
        murmex_langid_candidate c;
        murmex_langid_candidate_init(&c);
        EXPECT_EQ(murmex_langid_get_candidate(session.get(), i, &c), 0);
        return c;
    }

    // The result points into `entries`, so the vector must outlive every run that uses it. The
    // tests keep theirs in named variables for that reason.
    static murmex_langid_params allowing(const std::vector<const char *> & entries) {
        murmex_langid_params p;
        murmex_langid_params_init(&p);
        p.allowed = entries.data();
        p.n_allowed = static_cast<int32_t>(entries.size());
        return p;
    }

    int releases() const { return static_cast<FakeSession *>(session.get())->releases; }

    // Declared before `session`, so that the session is destroyed first, while its model still
    // exists.
    FakeModel model;
    SessionPtr session;
};

std::vector<double> softmax(const std::vector<float> & x) {
    double m = -INFINITY, sum = 0.0;
    for (float v : x) {
        m = std::max(m, static_cast<double>(v));
    }
    std::vector<double> out;
    for (float v : x) {
        out.push_back(std::exp(v - m));
        sum += out.back();
    }
    for (double & v : out) {
        v /= sum;
    }
    return out;
}

TEST_F(LangidInterface, RanksEveryLabelWithItsProbabilityLogitCodeAndName) {
    ASSERT_EQ(run(16000), 0);
    const murmex_langid_result r = result();
    EXPECT_EQ(r.n_candidates, 4);
    // Compared exactly: without an allowed list the mass is 1 itself, not a rounded sum.
    EXPECT_EQ(r.allowed_mass, 1.0f);
    const std::vector<double> p = softmax(fake.logits);
    // Candidates come by falling probability, while label_index still refers to the model's own
    // label order.
    const int order[] = {1, 0, 2, 3};
    for (int i = 0; i < 4; ++i) {
        const murmex_langid_candidate c = candidate(i);
        EXPECT_EQ(c.label_index, order[i]);
        EXPECT_NEAR(c.prob, p[static_cast<size_t>(order[i])], 1e-7);
        EXPECT_EQ(c.logit, fake.logits[static_cast<size_t>(order[i])]);
        EXPECT_STREQ(c.code, model.labels.codes[static_cast<size_t>(order[i])].c_str());
        EXPECT_STREQ(c.name, model.labels.names[static_cast<size_t>(order[i])].c_str());
    }
    EXPECT_EQ(releases(), 1) << "compute resources released after the run";
}

TEST_F(LangidInterface, SampleCountsBelowHalfASecondAreTooShortAndLongInputIsCut) {
    // 8000 samples are half a second, so 7999 is one too few and is refused before the family
    // runs.
    EXPECT_EQ(run(7999), MURMEX_STATUS_INPUT_TOO_SHORT);
    EXPECT_EQ(fake.runs, 0);
    EXPECT_EQ(run(8000), 0);
    EXPECT_EQ(fake.last_n_samples, 8000);
    EXPECT_EQ(run(600000), 0);
    // The family sees 480000 samples, which is 30 seconds at the same rate. The rest is dropped
    // without an error.
    EXPECT_EQ(fake.last_n_samples, 480000);
}

TEST_F(LangidInterface, NonFiniteSamplesAreRefusedBeforeTheParameters) {
    murmex_langid_params bad;
    murmex_langid_params_init(&bad);
    // A size of 0 would give MURMEX_STATUS_BAD_STRUCT_SIZE if the parameters were checked first.
    // Getting the invalid argument status below therefore fixes the order of the checks.
    bad.struct_size = 0;
    for (float poison : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()}) {
        std::vector<float> samples(16000, 0.0f);
        // One bad value deep in the buffer is enough, so the check cannot stop at the first
        // samples.
        samples[12345] = poison;
        EXPECT_EQ(murmex_langid_run(session.get(), samples.data(), 16000, &bad), MURMEX_STATUS_INVALID_ARGUMENT);
    }
    EXPECT_EQ(fake.runs, 0);
}

TEST_F(LangidInterface, AnAliasAndItsCodeCountOnce) {
    const std::vector<const char *> entries = {"en", "eng"};
    const murmex_langid_params p = allowing(entries);
    ASSERT_EQ(run(16000, &p), 0);
    const murmex_langid_result r = result();
    ASSERT_EQ(r.n_candidates, 1);
    EXPECT_EQ(candidate(0).prob, 1.0f);
    // The mass is about 0.224, the share of "en" alone. Counting the alias as well would double
    // it.
    EXPECT_NEAR(r.allowed_mass, softmax(fake.logits)[0], 1e-7);
}

TEST_F(LangidInterface, AnAllowedSubsetIsRenormalisedAndNamingEveryLabelGivesMassOne) {
    // "fr" is label 2 and "deu" is label 1, listed against their rank, so the order of the result
    // comes from the probabilities and not from this list.
    const std::vector<const char *> two = {"fr", "deu"};
    const murmex_langid_params p = allowing(two);
    ASSERT_EQ(run(16000, &p), 0);
    ASSERT_EQ(result().n_candidates, 2);
    const std::vector<double> all = softmax(fake.logits);
    EXPECT_EQ(candidate(0).label_index, 1);
    // About 0.609 / (0.609 + 0.136) = 0.818, while the mass keeps the sum before renormalising,
    // about 0.746.
    EXPECT_NEAR(candidate(0).prob, all[1] / (all[1] + all[2]), 1e-7);
    EXPECT_NEAR(result().allowed_mass, all[1] + all[2], 1e-7);

    const std::vector<const char *> every = {"es", "fr", "de", "eng"};
    const murmex_langid_params q = allowing(every);
    ASSERT_EQ(run(16000, &q), 0);
    EXPECT_EQ(result().n_candidates, 4);
    // Four rounded probabilities might not add up to exactly 1, so a list that covers all labels
    // has to give the same exact value as no list.
    EXPECT_EQ(result().allowed_mass, 1.0f);
}

TEST_F(LangidInterface, EqualProbabilitiesKeepLabelOrder) {
    fake.logits = {0.5f, 3.0f, 0.5f, 3.0f};
    ASSERT_EQ(run(16000), 0);
    // Labels 1 and 3 tie at 3.0 and labels 0 and 2 at 0.5. Within each tie the lower index comes
    // first.
    const int order[] = {1, 3, 0, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(candidate(i).label_index, order[i]);
    }
}

TEST_F(LangidInterface, ParameterFaults) {
    murmex_test::LogCapture log;
    // Matching is case-sensitive: "DE" is unknown although "de" is a label, and one unknown entry
    // refuses the whole run.
    const std::vector<const char *> wrong_case = {"en", "DE"};
    murmex_langid_params p = allowing(wrong_case);
    EXPECT_EQ(run(16000, &p), MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains(MURMEX_LOG_WARN, "murmex_langid_run: unknown language 'DE'"));

    const std::vector<const char *> with_null = {"en", nullptr};
    p = allowing(with_null);
    EXPECT_EQ(run(16000, &p), MURMEX_STATUS_INVALID_ARGUMENT);
    p = allowing(wrong_case);
    // Pointer and count must agree. A list with count 0 is refused, and so is a null list with
    // count 2 below.
    p.n_allowed = 0;
    EXPECT_EQ(run(16000, &p), MURMEX_STATUS_INVALID_ARGUMENT);
    p.allowed = nullptr;
    p.n_allowed = 2;
    EXPECT_EQ(run(16000, &p), MURMEX_STATUS_INVALID_ARGUMENT);
    // A null list with count 0 means no restriction, so from here only struct_size decides: 19 is
    // too small and 20 is accepted.
    p.n_allowed = 0;
    p.struct_size = 19;
    EXPECT_EQ(run(16000, &p), MURMEX_STATUS_BAD_STRUCT_SIZE);
    p.struct_size = 20;
    EXPECT_EQ(run(16000, &p), 0);
    // Only the last call got past the checks, so none of the refused ones reached the family.
    EXPECT_EQ(fake.runs, 1);

    const std::vector<float> quiet(8000, 0.0f);
    EXPECT_EQ(murmex_langid_run(nullptr, quiet.data(), 8000, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex_langid_run(session.get(), nullptr, 8000, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    // Zero samples is an invalid argument, not an input that is too short.
    EXPECT_EQ(run(0), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST_F(LangidInterface, EarlyFailuresKeepThePreviousResultAndLateOnesClearIt) {
    ASSERT_EQ(run(16000), 0);
    // Refused before the family runs, so the four candidates of the first run stay readable.
    EXPECT_EQ(run(7999), MURMEX_STATUS_INPUT_TOO_SHORT);
    EXPECT_EQ(result().n_candidates, 4);

    struct Case {
        std::vector<float> logits;
        murmex_status family_status;
        bool throws;
        murmex_status expected;
        const char * message;
    };
    const std::vector<Case> cases = {
        {{1.0f, 2.0f, 3.0f}, MURMEX_STATUS_OK, false, MURMEX_STATUS_BACKEND_ERROR,
         "murmex_langid_run: 3 logits for 4 labels"},
        {{1.0f, NAN, 3.0f, 4.0f}, MURMEX_STATUS_OK, false, MURMEX_STATUS_BACKEND_ERROR,
         "murmex_langid_run: non-finite logit"},
        {{}, MURMEX_STATUS_ABORTED, false, MURMEX_STATUS_ABORTED, ""},
        {{}, MURMEX_STATUS_OK, true, MURMEX_STATUS_BACKEND_ERROR,
         "murmex_langid_run: caught backend exception: kaboom"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.message);
        fake.logits = {1.0f, 2.0f, 0.5f, -1.0f};
        // A good run first, so that there is a result for the failing run to clear.
        ASSERT_EQ(run(16000), 0);
        // Taken after the good run, because that run has already counted a release of its own.
        const int released = releases();
        murmex_test::LogCapture log;
        fake.logits = c.logits;
        fake.status = c.family_status;
        fake.throw_error = c.throws;
        EXPECT_EQ(run(16000), c.expected);
        if (*c.message != '\0') {
            EXPECT_TRUE(log.contains(MURMEX_LOG_ERROR, c.message));
        }
        EXPECT_EQ(result().n_candidates, 0);
        EXPECT_EQ(result().allowed_mass, 0.0f);
        // One more release for each failure, the thrown exception included, so the cleanup does
        // not depend on the family returning normally.
        EXPECT_EQ(releases(), released + 1);
        // Clears the status and the throw flag, or the good run at the start of the next case
        // would fail.
        fake = FakeBehaviour{};
    }
}

TEST_F(LangidInterface, CandidateAndResultRecords) {
    ASSERT_EQ(run(16000), 0);
    murmex_langid_candidate c;
    // Filled with a nonzero pattern, so the zero and null fields below must have been written by
    // the call. The size is set afterwards, as the call reads it.
    std::memset(&c, 0xAB, sizeof c);
    c.struct_size = 48;
    // Valid indices are 0 to 3. Asking past the end is not an error: the call returns 0 with a
    // cleared record and leaves struct_size as the caller set it.
    EXPECT_EQ(murmex_langid_get_candidate(session.get(), 4, &c), 0);
    EXPECT_EQ(c.struct_size, 48u);
    EXPECT_EQ(c.label_index, 0);
    EXPECT_EQ(c.code, nullptr);
    EXPECT_EQ(c.name, nullptr);
    EXPECT_EQ(c.prob, 0.0f);
    // A negative index and a null session are answered in the same way, with status 0 and a blank
    // record.
    EXPECT_EQ(murmex_langid_get_candidate(session.get(), -1, &c), 0);
    EXPECT_EQ(murmex_langid_get_candidate(nullptr, 0, &c), 0);
    EXPECT_EQ(c.code, nullptr);
    c.struct_size = 39;
    EXPECT_EQ(murmex_langid_get_candidate(session.get(), 0, &c), MURMEX_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(murmex_langid_get_candidate(session.get(), 0, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);

    murmex_langid_result r;
    murmex_langid_result_init(&r);
    r.struct_size = 15;
    EXPECT_EQ(murmex_langid_get_result(session.get(), &r), MURMEX_STATUS_BAD_STRUCT_SIZE);
    // The size is still the refused 15, so this status shows that the session is checked before
    // the size.
    EXPECT_EQ(murmex_langid_get_result(nullptr, &r), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST_F(LangidInterface, SessionInitChecksTheRoleAndTheParameters) {
    // A junk pointer that is never followed. Finding null afterwards proves that a failed init
    // overwrites the output.
    murmex_langid_session * out = reinterpret_cast<murmex_langid_session *>(0x1);
    EXPECT_EQ(murmex_langid_session_init(nullptr, nullptr, &out), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(murmex_langid_session_init(&model, nullptr, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);

    murmex_langid_session_params params;
    murmex_langid_session_params_init(&params);
    params.n_threads = -1;
    EXPECT_EQ(murmex_langid_session_init(&model, &params, &out), MURMEX_STATUS_INVALID_ARGUMENT);
    params.n_threads = 3;
    // The thread count is valid again, so only the size can fail: 11 is refused and 12 is
    // accepted.
    params.struct_size = 11;
    EXPECT_EQ(murmex_langid_session_init(&model, &params, &out), MURMEX_STATUS_BAD_STRUCT_SIZE);
    params.struct_size = 12;
    ASSERT_EQ(murmex_langid_session_init(&model, &params, &out), 0);
    // Takes ownership at once, because `out` is reused by the calls below.
    SessionPtr opened(out);
    EXPECT_EQ(opened->n_threads, 3);
    EXPECT_EQ(opened->model, &model);

    // The operation table does offer langid here, but the model's roles do not include it.
    FakeModel asr;
    asr.ops = &fake_ops;
    asr.roles = MURMEX_ROLE_ASR;
    EXPECT_EQ(murmex_langid_session_init(&asr, nullptr, &out), MURMEX_STATUS_ROLE_NOT_SERVED);
    // The reverse case: the role is set but the table has no langid entry. It works on a copy,
    // since `fake_ops` is const and shared by the other tests.
    murmex::ArchOps without_table = fake_ops;
    without_table.langid = nullptr;
    asr.ops = &without_table;
    asr.roles = MURMEX_ROLE_LANGID;
    EXPECT_EQ(murmex_langid_session_init(&asr, nullptr, &out), MURMEX_STATUS_ROLE_NOT_SERVED);
    // Freeing null has to be accepted and do nothing.
    murmex_langid_session_free(nullptr);
}

} // namespace
