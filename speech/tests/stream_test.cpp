/*
 * Checks the streaming calls from begin through feed and finalize to reset, using the scripted
 * family so that a test decides what text each feed produces. The core then splits that text into
 * a committed and a tentative part, and most checks compare those parts, the update record and the
 * stream state. A test makes a Fixture first, because that clears the shared script, then begins
 * the stream and queues hypotheses before feeding. The global allocation operators are replaced as
 * well, so that one test can make large allocations fail on demand.
 */
#include "core/stream_commit.h"
#include "log_capture.h"
#include "stream_family.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// While set, every allocation of at least this many bytes fails, as it would once memory runs out.
std::atomic<size_t> failing_allocation_size{0};

// Serves both forms of operator new below. A limit of 0 means no failure is wanted, so ordinary
// allocations go straight to malloc.
void * allocate(size_t size) {
    const size_t limit = failing_allocation_size.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory, while operator new must
    // return a non-null pointer for size 0. Hence at least one byte is requested.
    if (void * p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

// Replacing these operators affects the whole program, including code that has nothing to do with
// streams. The single and array forms are replaced together with their deletes, so memory taken
// from malloc is given back to free.
void * operator new(size_t size) {
    return allocate(size);
}
void * operator new[](size_t size) {
    return allocate(size);
}
void operator delete(void * p) noexcept {
    std::free(p);
}
void operator delete[](void * p) noexcept {
    std::free(p);
}
void operator delete(void * p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void * p, size_t) noexcept {
    std::free(p);
}

namespace {

using stream_family::Fixture;
using stream_family::Hypothesis;
using stream_family::hypothesis;
using stream_family::script;

// The scripted family ignores the samples, so silence will do; the core only needs a non-empty
// buffer of finite values.
const std::vector<float> samples(160, 0.0f);

// Null run parameters are passed, so only the commit settings vary. Policy and agreement must be
// set after the init call, which would overwrite them.
murmex_status begin(Fixture & f, uint32_t policy = MURMEX_COMMIT_DEFAULT, uint32_t agreement = 0) {
    murmex_stream_params sp;
    murmex_stream_params_init(&sp);
    sp.commit_policy = policy;
    sp.stable_prefix_agreement_n = agreement;
    return murmex_stream_begin(f.session.get(), nullptr, &sp);
}

murmex_status feed(Fixture & f, murmex_stream_update * update = nullptr) {
    return murmex_stream_feed(f.session.get(), samples.data(), static_cast<int>(samples.size()), update);
}

struct Texts {
    std::string text, committed, tentative;
    uint64_t stable_len;
};

// Copies the three parts into strings, so a snapshot can be compared after later feeds have
// changed the session. The size check confirms that text is null-terminated exactly at text_len.
Texts texts(const Fixture & f) {
    murmex_stream_text t;
    murmex_stream_text_init(&t);
    EXPECT_EQ(murmex_stream_get_text(f.session.get(), &t), MURMEX_STATUS_OK);
    EXPECT_EQ(std::string(t.text).size(), t.text_len);
    return {std::string(t.text, t.text_len), std::string(t.committed, t.committed_len),
            std::string(t.tentative, t.tentative_len), t.stable_len};
}

// Appends to the queue, one hypothesis per future feed, without tokens or final counts.
void script_feeds(std::initializer_list<const char *> hypotheses) {
    for (const char * h : hypotheses) {
        script().feeds.push_back(stream_family::hypothesis(h));
    }
}

TEST(StreamBegin, RecordsAndChecksInOrder) {
    struct Case {
        const char * name;
        uint64_t stream_size;
        uint32_t policy;
        uint32_t agreement;
        murmex_status expected;
    };
    // The policy occupies bytes 16 to 19 and the agreement count bytes 20 to 23. A field counts
    // only when the stated size covers it fully: policy 3 is refused at 20 bytes but ignored at
    // 16, and also at 18, where the record ends in its middle. 32 is the largest agreement
    // accepted.
    const Case cases[] = {
        {"15-byte stream record", 15, 0, 0, MURMEX_STATUS_BAD_STRUCT_SIZE},
        {"policy 3 in a 20-byte record", 20, 3, 0, MURMEX_STATUS_INVALID_ARGUMENT},
        {"policy 3 past a 16-byte record", 16, 3, 99, MURMEX_STATUS_OK},
        {"agreement 33", 24, 0, 33, MURMEX_STATUS_INVALID_ARGUMENT},
        {"agreement 33 past a 20-byte record", 20, 2, 33, MURMEX_STATUS_OK},
        {"agreement 32", 24, 0, 32, MURMEX_STATUS_OK},
        {"policy 3 across an 18-byte record", 18, 3, 0, MURMEX_STATUS_OK},
        {"agreement 33 across a 22-byte record", 22, 2, 33, MURMEX_STATUS_OK},
    };
    for (const Case & c : cases) {
        // A fresh fixture per case, because an accepted begin leaves the stream active and a
        // further begin would be refused.
        Fixture f = stream_family::make(stream_family::agreement_ops);
        murmex_stream_params sp;
        murmex_stream_params_init(&sp);
        sp.struct_size = c.stream_size;
        sp.commit_policy = c.policy;
        sp.stable_prefix_agreement_n = c.agreement;
        EXPECT_EQ(murmex_stream_begin(f.session.get(), nullptr, &sp), c.expected) << c.name;
        if (c.expected == MURMEX_STATUS_OK) {
            // A field that the record does not cover must read as 0 in the session, not as the
            // value lying in memory behind it.
            EXPECT_EQ(f.session->commit_policy, c.stream_size >= 20 ? static_cast<int32_t>(c.policy) : 0)
                << c.name;
            EXPECT_EQ(f.session->agreement_count, c.stream_size >= 24 ? static_cast<int32_t>(c.agreement) : 0)
                << c.name;
        }
    }

    Fixture f = stream_family::make(stream_family::agreement_ops);
    EXPECT_EQ(murmex_stream_begin(nullptr, nullptr, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    murmex_run_params run;
    murmex_run_params_init(&run);
    run.struct_size = 67;
    EXPECT_EQ(murmex_stream_begin(f.session.get(), &run, nullptr), MURMEX_STATUS_BAD_STRUCT_SIZE);
    murmex_run_params_init(&run);
    // The fixture's model declares translation support, so this refusal concerns streaming and not
    // the model.
    run.task = MURMEX_TASK_TRANSLATE;
    EXPECT_EQ(murmex_stream_begin(f.session.get(), &run, nullptr), MURMEX_STATUS_UNSUPPORTED_TASK);
    run.task = MURMEX_TASK_INSTRUCT;
    EXPECT_EQ(murmex_stream_begin(f.session.get(), &run, nullptr), MURMEX_STATUS_UNSUPPORTED_TASK);
    murmex_run_params_init(&run);
    run.prefix = "a";
    {
        // The capture covers this single call, which lets the test demand exactly one log line.
        murmex_test::LogCapture log;
        EXPECT_EQ(murmex_stream_begin(f.session.get(), &run, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, MURMEX_LOG_ERROR);
        EXPECT_EQ(log.lines[0].second,
                  "murmex_stream_begin: a transcript prefix is not accepted for streaming");
    }
    // 15 is one byte less than the header size accepted below, and the kind is the right one, so
    // only the size can cause the refusal.
    murmex_ext_header ext{15, MURMEX_EXT_KIND_PKST, 0};
    murmex_stream_params sp;
    murmex_stream_params_init(&sp);
    sp.ext = &ext;
    EXPECT_EQ(murmex_stream_begin(f.session.get(), nullptr, &sp), MURMEX_STATUS_BAD_STRUCT_SIZE);
    // The size is right now, but accepts_ext_kind refuses this kind in the stream slot.
    ext = {16, MURMEX_EXT_KIND_VRST, 0};
    EXPECT_EQ(murmex_stream_begin(f.session.get(), nullptr, &sp), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(script().begins, 0) << "no refused begin reaches the family";
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_IDLE);
    ext = {16, MURMEX_EXT_KIND_PKST, 0};
    EXPECT_EQ(murmex_stream_begin(f.session.get(), nullptr, &sp), MURMEX_STATUS_OK);

    Fixture plain = stream_family::make(stream_family::agreement_ops, false);
    EXPECT_EQ(begin(plain), MURMEX_STATUS_NOT_IMPLEMENTED);
    // The same task gave an unsupported-task status on the streaming model, so the lack of
    // streaming is noticed before the task is judged.
    murmex_run_params_init(&run);
    run.task = MURMEX_TASK_TRANSLATE;
    EXPECT_EQ(murmex_stream_begin(plain.session.get(), &run, nullptr), MURMEX_STATUS_NOT_IMPLEMENTED);
}

TEST(StreamBegin, TheFamilyGetsSessionOwnedCopies) {
    Fixture f = stream_family::make(stream_family::agreement_ops);
    std::string language = "en";
    std::string prompt = "names";
    // The empty entry is dropped on the way: three terms go in and the family sees two, which puts
    // "murmex" at index 1.
    const char * vocabulary[] = {"Sonvera", "", "murmex"};
    murmex_run_params run;
    murmex_run_params_init(&run);
    run.language = language.c_str();
    run.prompt = prompt.c_str();
    run.vocabulary = vocabulary;
    run.n_vocabulary = 3;
    // An empty prefix counts as none. It is accepted, unlike "a" in the test above, and reaches
    // the family as null.
    run.prefix = "";
    ASSERT_EQ(murmex_stream_begin(f.session.get(), &run, nullptr), MURMEX_STATUS_OK);
    EXPECT_EQ(script().seen_language, "en");
    EXPECT_EQ(script().seen_prompt, "names");
    EXPECT_EQ(script().seen_vocabulary, 2);
    EXPECT_FALSE(script().seen_prefix);
    // Changing the caller's string after begin must not reach the session, whose copy still says
    // "en".
    language.assign("xx");
    // Fatal on purpose, since the next line reads index 1.
    ASSERT_EQ(f.session->vocabulary_ptrs.size(), 2u);
    EXPECT_STREQ(f.session->vocabulary_ptrs[1], "murmex");
    EXPECT_EQ(f.session->language_copy, "en");
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_ACTIVE);
    EXPECT_EQ(murmex_run(f.session.get(), samples.data(), 160, nullptr), MURMEX_STATUS_INVALID_ARGUMENT)
        << "no run while a stream is active";

    script_feeds({"hello"});
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK);
    EXPECT_EQ(begin(f), MURMEX_STATUS_INVALID_ARGUMENT) << "a second begin";
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_ACTIVE);
    EXPECT_EQ(texts(f).text, "hello") << "the first stream continues";
}

TEST(StreamBegin, AnAllocationFailureLeavesTheSessionIdle) {
    Fixture f = stream_family::make(stream_family::agreement_ops);
    const std::string prompt(1 << 20, 'p');
    murmex_run_params run;
    murmex_run_params_init(&run);
    run.prompt = prompt.c_str();
    // The prompt is 1048576 bytes long and was built before the limit is set. Copying it needs at
    // least that much, so the copy fails while smaller allocations still succeed.
    failing_allocation_size = prompt.size();
    const murmex_status status = murmex_stream_begin(f.session.get(), &run, nullptr);
    // The limit is lifted before any check runs, so the test framework never meets the failure
    // itself.
    failing_allocation_size = 0;
    EXPECT_EQ(status, MURMEX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_IDLE);
    EXPECT_EQ(script().begins, 0);
    EXPECT_EQ(murmex_stream_feed(f.session.get(), samples.data(), 160, nullptr),
              MURMEX_STATUS_INVALID_ARGUMENT)
        << "no feed reaches a family that never began";
    EXPECT_EQ(murmex_stream_begin(f.session.get(), &run, nullptr), MURMEX_STATUS_OK) << "memory is back";
    EXPECT_EQ(script().seen_prompt, prompt);
}

TEST(StreamCommit, AgreementOfThreeHypotheses) {
    Fixture f = stream_family::make(stream_family::agreement_ops);
    ASSERT_EQ(begin(f, MURMEX_COMMIT_STABLE_PREFIX, 3), MURMEX_STATUS_OK);
    // Three hypotheses must agree, so nothing is committed after two. With the third, the common
    // start is "the ca", six bytes, and the remaining "rs" is tentative.
    script_feeds({"the cat", "the car", "the cars"});
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK);
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK);
    Texts t = texts(f);
    EXPECT_EQ(t.committed, "");
    EXPECT_EQ(t.tentative, "the car");
    murmex_stream_update u;
    murmex_stream_update_init(&u);
    ASSERT_EQ(feed(f, &u), MURMEX_STATUS_OK);
    t = texts(f);
    EXPECT_EQ(t.text, "the cars");
    EXPECT_EQ(t.committed, "the ca");
    EXPECT_EQ(t.tentative, "rs");
    EXPECT_EQ(t.stable_len, 6u);
    EXPECT_EQ(u.committed_changed, 1);
    EXPECT_EQ(u.tentative_changed, 1);
    // The value comes from the scripted feed hook and must pass through the core unchanged under
    // this policy.
    EXPECT_EQ(u.audio_committed_ms, 40);

    murmex_stream_update_init(&u);
    ASSERT_EQ(murmex_stream_finalize(f.session.get(), &u), MURMEX_STATUS_OK);
    t = texts(f);
    // Finalize commits the rest of the text without waiting for further agreement.
    EXPECT_EQ(t.committed, "the cars");
    EXPECT_EQ(t.tentative, "");
    EXPECT_EQ(u.is_final, 1);
    EXPECT_EQ(u.committed_changed, 1);
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_FINALIZED);
    EXPECT_EQ(begin(f), MURMEX_STATUS_OK) << "a finished stream restarts without a reset";
    EXPECT_EQ(texts(f).text, "");
}

TEST(StreamCommit, AgreementOfOneCommitsEachTextWhileCommittedStaysItsPrefix) {
    Fixture f = stream_family::make(stream_family::agreement_ops);
    // With an agreement of one, a hypothesis needs no support from earlier ones and is committed
    // at once, provided that it begins with the text already committed.
    ASSERT_EQ(begin(f, MURMEX_COMMIT_DEFAULT, 1), MURMEX_STATUS_OK);
    script_feeds({"one", "one two", "on two three", "one two three four"});
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK);
    EXPECT_EQ(texts(f).committed, "one");
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK);
    EXPECT_EQ(texts(f).committed, "one two");
    EXPECT_EQ(texts(f).tentative, "");
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK); // drops the start of the committed text
    Texts t = texts(f);
    EXPECT_EQ(t.committed, "one two");
    // "on two three" does not begin with "one two", so the committed text stays. The tentative
    // part is whatever follows the committed length of 7 bytes: "on two " is skipped and "three"
    // remains.
    EXPECT_EQ(t.tentative, "three");
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK);
    EXPECT_EQ(texts(f).committed, "one two three four");

    // A final text that no longer begins with the committed text leaves it as it is.
    script().finalize_text = "won two";
    ASSERT_EQ(murmex_stream_finalize(f.session.get(), nullptr), MURMEX_STATUS_OK);
    t = texts(f);
    EXPECT_EQ(t.committed, "one two three four");
    EXPECT_EQ(t.tentative, "");
    // The final text "won two" has 7 bytes and the committed text 18. Nothing lies beyond the
    // committed length, so the tentative part is empty, and stable_len is held to the length of
    // the text.
    EXPECT_EQ(t.stable_len, 7u);
}

TEST(StreamCommit, Utf8CutBack) {
    Fixture f = stream_family::make(stream_family::agreement_ops);
    ASSERT_EQ(begin(f, MURMEX_COMMIT_DEFAULT, 2), MURMEX_STATUS_OK);
    // The two accented letters share their first byte, C3. The common start is thus 4 bytes, which
    // would split the character, so the commit is cut back to the 3 bytes of "caf".
    script_feeds({"caf\xC3\xA9", "caf\xC3\xA8"});
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK);
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK);
    const Texts t = texts(f);
    EXPECT_EQ(t.committed, "caf");
    EXPECT_EQ(t.tentative, "\xC3\xA8");

    struct Case {
        const char * text;
        uint64_t pos, expected;
    };
    // A position inside a character moves back to its first byte: 4 in the first text becomes 3,
    // and 2 inside the three-byte sign becomes 0. A position on a boundary stays, one past the end
    // is limited to the length, and a text of continuation bytes alone goes back to 0.
    const Case cases[] = {
        {"caf\xC3\xA9", 4, 3},   {"caf\xC3\xA9", 5, 5}, {"\xE2\x82\xAC!", 2, 0},
        {"\xE2\x82\xAC!", 3, 3}, {"\x80\x80", 1, 0},    {"ab", 9, 2},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(murmex::utf8_char_start(c.text, c.pos), c.expected) << c.text << " at " << c.pos;
    }
}

TEST(StreamCommit, OnFinalizeCommitsNothingBeforeFinalize) {
    Fixture f = stream_family::make(stream_family::agreement_ops);
    ASSERT_EQ(begin(f, MURMEX_COMMIT_ON_FINALIZE, 1), MURMEX_STATUS_OK);
    // An agreement of one and the declared final counts both invite an early commit, so an empty
    // committed text shows that the policy overrides them.
    script().feeds.push_back(hypothesis("good", {"good"}, 1, 1));
    script().feeds.push_back(hypothesis("good day", {"good", " day"}, 2, 2));
    for (int i = 0; i < 2; ++i) {
        murmex_stream_update u;
        murmex_stream_update_init(&u);
        ASSERT_EQ(feed(f, &u), MURMEX_STATUS_OK);
        // The feed hook wrote 40 here and nonzero final counts into the session. The core must
        // take them back, or the caller would see progress that was never committed.
        EXPECT_EQ(u.audio_committed_ms, 0);
        EXPECT_EQ(u.committed_changed, 0);
        EXPECT_EQ(texts(f).committed, "");
        EXPECT_EQ(f.session->final_tokens, 0);
        EXPECT_EQ(f.session->final_words, 0);
    }
    EXPECT_EQ(texts(f).tentative, "good day");
    ASSERT_EQ(murmex_stream_finalize(f.session.get(), nullptr), MURMEX_STATUS_OK);
    EXPECT_EQ(texts(f).committed, "good day");
}

TEST(StreamCommit, FamilyDeclaredFinality) {
    struct Case {
        const char * name;
        Hypothesis h;
        const char * committed;
    };
    // The first two final tokens spell "the cat", with or without a leading space. A count of 9 is
    // limited to the two tokens present. A token that differs from the text inside a character
    // commits only the 3 bytes before it. Final words count only when they cover every word, so
    // one of two commits nothing.
    const Case cases[] = {
        {"tokens that spell the start", hypothesis("the cat sat", {"the", " cat", " sat"}, 2), "the cat"},
        {"a leading space the text lacks", hypothesis("the cat sat", {" the", " cat", " sat"}, 2), "the cat"},
        {"more final tokens than tokens", hypothesis("the cat", {"the", " cat"}, 9), "the cat"},
        {"tokens that differ, cut to a character", hypothesis("caf\xC3\xA9 ok", {"caf\xC3\xA8"}, 1), "caf"},
        {"all words final", hypothesis("so far", {"so", " far"}, 0, 2), "so far"},
        {"some words final", hypothesis("so far", {"so", " far"}, 0, 1), ""},
    };
    for (const Case & c : cases) {
        Fixture f = stream_family::make(stream_family::finality_ops);
        ASSERT_EQ(begin(f), MURMEX_STATUS_OK);
        script().feeds.push_back(c.h);
        ASSERT_EQ(feed(f), MURMEX_STATUS_OK) << c.name;
        EXPECT_EQ(texts(f).committed, c.committed) << c.name;
    }
    // The mode depends on the family name alone: one name gives mode 1, and a name without special
    // treatment gives 0.
    EXPECT_EQ(murmex::stream_commit_mode("moonshine_streaming"), 1);
    EXPECT_EQ(murmex::stream_commit_mode("whisper"), 0);
}

TEST(StreamUpdate, RevisionCountsEachChangeOnce) {
    Fixture f = stream_family::make(stream_family::agreement_ops);
    ASSERT_EQ(begin(f), MURMEX_STATUS_OK);
    // The repeated "a" must leave the revision at 1, and "ab" raises it to 2.
    script_feeds({"a", "a", "ab"});
    ASSERT_EQ(feed(f, nullptr), MURMEX_STATUS_OK);
    EXPECT_EQ(f.session->revision, 1) << "a NULL update record still counts the change";
    murmex_stream_update u;
    murmex_stream_update_init(&u);
    ASSERT_EQ(feed(f, &u), MURMEX_STATUS_OK);
    EXPECT_EQ(u.result_changed, 0);
    EXPECT_EQ(u.revision, 1);
    // From here on the family raises the revision itself, so the core has to notice that and not
    // add its own increment.
    script().feed_bumps_revision = true;
    u.struct_size = 40;
    // A marker value: 7 is not something the core would write into a flag, so finding it again
    // proves the field was left alone.
    u.committed_changed = 7;
    ASSERT_EQ(feed(f, &u), MURMEX_STATUS_OK);
    EXPECT_EQ(u.result_changed, 1);
    EXPECT_EQ(u.revision, 2) << "the family's own increment is not counted twice";
    EXPECT_EQ(u.committed_changed, 7) << "a 40-byte record ends before the flags";

    // One byte below the accepted 40. Feed and finalize check the record in the same way.
    u.struct_size = 39;
    EXPECT_EQ(feed(f, &u), MURMEX_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(murmex_stream_finalize(f.session.get(), &u), MURMEX_STATUS_BAD_STRUCT_SIZE);
    std::vector<float> bad(4, 0.0f);
    // A single value that is not a number, in the middle of the buffer, must cause a refusal, as
    // must a count of 0 and a null buffer.
    bad[2] = std::nanf("");
    EXPECT_EQ(murmex_stream_feed(f.session.get(), bad.data(), 4, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex_stream_feed(f.session.get(), samples.data(), 0, nullptr),
              MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex_stream_feed(f.session.get(), nullptr, 4, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(StreamFailure, AFailedFamilyCallKeepsTheLastTextAndTheCommittedText) {
    Fixture f = stream_family::make(stream_family::agreement_ops);
    ASSERT_EQ(begin(f, MURMEX_COMMIT_DEFAULT, 1), MURMEX_STATUS_OK);
    script_feeds({"kept"});
    Hypothesis lost = hypothesis("lost");
    lost.status = MURMEX_STATUS_BACKEND_ERROR;
    // Queued after "kept", so the first feed succeeds and the second fails before the hook stores
    // any text.
    script().feeds.push_back(lost);
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK);
    EXPECT_EQ(feed(f), MURMEX_STATUS_BACKEND_ERROR);
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_FAILED);
    EXPECT_EQ(f.session->last_stream_status, MURMEX_STATUS_BACKEND_ERROR);
    EXPECT_EQ(texts(f).committed, "kept");
    murmex_stream_update u;
    murmex_stream_update_init(&u);
    // A failed stream cannot be finalized, and trying must not change its state. A new begin, as
    // used below, is the way on.
    EXPECT_EQ(murmex_stream_finalize(f.session.get(), &u), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_FAILED);

    // A throwing feed: out of memory.
    ASSERT_EQ(begin(f), MURMEX_STATUS_OK);
    Hypothesis throwing;
    throwing.throw_bad_alloc = true;
    script().feeds.push_back(throwing);
    // std::bad_alloc gets a status of its own, while the std::runtime_error from begin further
    // down becomes a backend error.
    EXPECT_EQ(feed(f), MURMEX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(f.session->last_stream_status, MURMEX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_FAILED);

    // A failing finalize still marks the update final.
    ASSERT_EQ(begin(f), MURMEX_STATUS_OK);
    script().finalize_status = MURMEX_STATUS_ABORTED;
    // Initialised again so that the is_final flag checked below comes from this call.
    murmex_stream_update_init(&u);
    EXPECT_EQ(murmex_stream_finalize(f.session.get(), &u), MURMEX_STATUS_ABORTED);
    EXPECT_EQ(u.is_final, 1);
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_FAILED);

    // A throwing begin.
    script().begin_throws = true;
    EXPECT_EQ(begin(f), MURMEX_STATUS_BACKEND_ERROR);
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_FAILED);
    EXPECT_EQ(f.session->last_stream_status, MURMEX_STATUS_BACKEND_ERROR);
    // The hook tests begin_throws before it returns begin_status, so the throw must be switched
    // off for the scripted status to be seen.
    script().begin_throws = false;
    script().begin_status = MURMEX_STATUS_UNSUPPORTED_LANGUAGE;
    EXPECT_EQ(begin(f), MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(f.session->last_stream_status, MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
}

TEST(StreamReset, AThrowingFamilyResetStillLeavesTheSessionIdle) {
    Fixture f = stream_family::make(stream_family::agreement_ops);
    ASSERT_EQ(begin(f), MURMEX_STATUS_OK);
    script_feeds({"words"});
    ASSERT_EQ(feed(f), MURMEX_STATUS_OK);
    // Set by hand to show that reset clears the flag even though the family's hook throws.
    f.session->aborted = 1;
    script().reset_throws = true;
    {
        murmex_test::LogCapture log;
        murmex_stream_reset(f.session.get());
        EXPECT_TRUE(
            log.contains("murmex_stream_reset: caught backend exception during teardown: reset broke"));
        // at() throws on an empty log, which the framework reports as a failure, whereas
        // operator[] would be undefined there. The level is a warning, since the reset itself
        // still completes.
        EXPECT_EQ(log.lines.at(0).first, MURMEX_LOG_WARN);
    }
    EXPECT_EQ(murmex_stream_get_state(f.session.get()), MURMEX_STREAM_IDLE);
    EXPECT_EQ(f.session->has_result, 0);
    EXPECT_EQ(f.session->aborted, 0);
    EXPECT_EQ(texts(f).text, "");
    // Resetting a null session must be accepted.
    murmex_stream_reset(nullptr);
}

TEST(StreamText, RecordChecks) {
    murmex_stream_text t;
    EXPECT_EQ(murmex_stream_get_text(nullptr, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    murmex_stream_text_init(&t);
    t.struct_size = 63;
    // The session is null here too, yet the size is what gets reported. With a valid record, a
    // null session is no error and reads as an empty stream.
    EXPECT_EQ(murmex_stream_get_text(nullptr, &t), MURMEX_STATUS_BAD_STRUCT_SIZE);
    murmex_stream_text_init(&t);
    ASSERT_EQ(murmex_stream_get_text(nullptr, &t), MURMEX_STATUS_OK);
    // The three pointers must refer to empty strings and not be null, so that a caller can print
    // them without a check.
    EXPECT_STREQ(t.text, "");
    EXPECT_STREQ(t.committed, "");
    EXPECT_STREQ(t.tentative, "");
    EXPECT_EQ(t.text_len + t.committed_len + t.tentative_len + t.stable_len, 0u);
    EXPECT_EQ(murmex_stream_get_state(nullptr), MURMEX_STREAM_IDLE);
}

} // namespace
