/*
 * Drives the session, result and model query functions of the C interface against a fake model
 * family, so that status codes and record contents can be checked exactly. A typical test builds a
 * model, opens a session on it, calls the function in question and frees the session while the
 * model is still alive. Record sizes are a recurring theme: the caller states struct_size, and the
 * tests pin down which bytes are then read or written. Tests that swap the model's ops table for a
 * local copy point it back to the shared table before they end.
 */
#include <gtest/gtest.h>

#include "fake_family.h"
#include "log_capture.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

std::unique_ptr<fake_family::FakeModel> asr_model() {
    return std::unique_ptr<fake_family::FakeModel>(fake_family::make_model(0, MURMEX_TIMESTAMPS_WORD));
}

// The init call fills in defaults first, then struct_size is overwritten with the size the test
// wants to claim. The later fields are stored in memory even when that size does not cover them,
// so a row can show whether the library reads past the claimed end.
murmex_session_params params_of(uint64_t size, int32_t threads, uint32_t kv, int32_t n_ctx) {
    murmex_session_params p;
    murmex_session_params_init(&p);
    p.struct_size = size;
    p.n_threads = threads;
    p.kv_type = kv;
    p.n_ctx = n_ctx;
    return p;
}

// Stands in for a family's init_context hook. Its message must match the text that
// ThrowingFamilyBecomesBackendError looks for in the log.
murmex_status throwing_init(murmex_model *, const murmex_session_params *, murmex_session **) {
    throw std::runtime_error("no device");
}

} // namespace

TEST(SessionInit, ArgumentsAreCheckedInOrder) {
    auto model = asr_model();
    // The non-null marker is never dereferenced. It is there so that the null seen after the
    // failed second call must have been written by the library.
    murmex_session * session = reinterpret_cast<murmex_session *>(0x1);
    EXPECT_EQ(murmex_session_init(model.get(), nullptr, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex_session_init(nullptr, nullptr, &session), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr) << "the out pointer is cleared first";

    struct Row {
        murmex_session_params params;
        murmex_status expected;
        int32_t n_ctx_seen;
    };
    // The sizes place n_ctx at bytes 16 to 19: -1 passes with a 16-byte record, which ends before
    // the field, and is refused with 20 bytes, which include it. 15 bytes is too short for any
    // record, while a 20-byte record with 512 must carry that value into the session.
    const std::vector<Row> rows = {
        {params_of(24, 0, 0, 0), MURMEX_STATUS_OK, 0},
        {params_of(15, 0, 0, 0), MURMEX_STATUS_BAD_STRUCT_SIZE, 0},
        {params_of(16, 0, 0, -1), MURMEX_STATUS_OK, 0}, // n_ctx lies beyond 16 bytes: ignored
        {params_of(20, 0, 0, -1), MURMEX_STATUS_INVALID_ARGUMENT, 0},
        {params_of(20, 0, 0, 512), MURMEX_STATUS_OK, 512},
        {params_of(24, -1, 0, 0), MURMEX_STATUS_INVALID_ARGUMENT, 0},
        {params_of(24, 0, 3, 0), MURMEX_STATUS_INVALID_ARGUMENT, 0},
        {params_of(24, 4, 2, 0), MURMEX_STATUS_OK, 0},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Clears the pointer left by the row before, which has been freed by now, so that the null
        // check of a refused row cannot be confused by it.
        session = nullptr;
        EXPECT_EQ(murmex_session_init(model.get(), &rows[i].params, &session), rows[i].expected);
        if (rows[i].expected == MURMEX_STATUS_OK) {
            // Fatal on purpose: the lines below read through the pointer.
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(session->n_ctx, rows[i].n_ctx_seen);
            EXPECT_EQ(session->n_threads, rows[i].params.n_threads);
            murmex_session_free(session);
        } else {
            EXPECT_EQ(session, nullptr);
        }
    }
}

TEST(SessionInit, ModelWithoutAsrRoleIsNotServed) {
    auto model = asr_model();
    // With only the VAD role left, both opening a session and asking for capabilities must give
    // the same refusal.
    model->roles = MURMEX_ROLE_VAD;
    murmex_session * session = nullptr;
    EXPECT_EQ(murmex_session_init(model.get(), nullptr, &session), MURMEX_STATUS_ROLE_NOT_SERVED);
    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    EXPECT_EQ(murmex_model_get_capabilities(model.get(), &caps), MURMEX_STATUS_ROLE_NOT_SERVED);
}

TEST(SessionInit, FamilyThatFailsAfterCreatingItsSessionLeavesNone) {
    auto model = asr_model();
    murmex_session_params params = params_of(24, 99, 0, 0); // the fake family fails on 99 threads
    murmex_session * session = nullptr;
    EXPECT_EQ(murmex_session_init(model.get(), &params, &session), MURMEX_STATUS_BACKEND_ERROR);
    EXPECT_EQ(session, nullptr);
}

TEST(SessionInit, ThrowingFamilyBecomesBackendError) {
    auto model = asr_model();
    // A local copy of the table is changed, because fake_family::ops is shared with the other
    // tests.
    murmex::ArchOps ops = fake_family::ops;
    ops.init_context = throwing_init;
    model->ops = &ops;
    murmex_test::LogCapture log;
    murmex_session * session = nullptr;
    EXPECT_EQ(murmex_session_init(model.get(), nullptr, &session), MURMEX_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains("murmex_session_init: caught backend exception: no device"));
    // The model points at this same copy, so clearing the hook takes effect at once. A missing
    // hook is reported as not implemented, unlike one that throws.
    ops.init_context = nullptr;
    EXPECT_EQ(murmex_session_init(model.get(), nullptr, &session), MURMEX_STATUS_NOT_IMPLEMENTED);
    // The local table is destroyed before the model, which was declared earlier. Without this line
    // the model would hold a dangling pointer while it is being destroyed.
    model->ops = &fake_family::ops;
}

TEST(SessionFree, OwnedModelIsFreedWithItsSession) {
    int destructions = 0;
    // A raw pointer, because the second murmex_session_free below deletes the model. A unique_ptr
    // from asr_model would delete it a second time.
    auto * model = fake_family::make_model(0, MURMEX_TIMESTAMPS_WORD);
    model->destructions = &destructions;
    murmex_session * session = nullptr;
    ASSERT_EQ(murmex_session_init(model, nullptr, &session), MURMEX_STATUS_OK);
    murmex_session_free(session);
    EXPECT_EQ(destructions, 0) << "a session that does not own its model leaves it";

    ASSERT_EQ(murmex_session_init(model, nullptr, &session), MURMEX_STATUS_OK);
    session->owns_model = 1;
    murmex_session_free(session);
    EXPECT_EQ(destructions, 1) << "the owned model goes with its session";
    // Freeing a null session must be accepted and do nothing harmful.
    murmex_session_free(nullptr);
}

TEST(ResultGetters, OutOfRangeGivesAZeroedRecordWithTheCallersSize) {
    auto model = asr_model();
    murmex_session * session = nullptr;
    ASSERT_EQ(murmex_session_init(model.get(), nullptr, &session), MURMEX_STATUS_OK);
    std::vector<float> samples(16000, 0.1f);
    ASSERT_EQ(murmex_run(session, samples.data(), 16000, nullptr), MURMEX_STATUS_OK);

    murmex_segment segment;
    // The fill pattern makes the zeros checked below prove that the getter wrote them.
    std::memset(&segment, 0x5A, sizeof segment);
    segment.struct_size = 60; // larger than the library's: kept as it is
    // An index out of range is not an error: the status is OK and the empty record tells the
    // caller that there is nothing there.
    EXPECT_EQ(murmex_get_segment(session, -1, &segment), MURMEX_STATUS_OK);
    EXPECT_EQ(segment.struct_size, 60u);
    EXPECT_EQ(segment.text, nullptr);
    EXPECT_EQ(segment.t1_ms, 0);

    // A raw buffer lets the test claim 40 bytes without a real record of that size. The size goes
    // into the first eight bytes, so small[8] is the first byte after it and must keep its fill
    // when the call is refused.
    unsigned char small[48];
    std::memset(small, 0x5A, sizeof small);
    const uint64_t forty = 40;
    std::memcpy(small, &forty, sizeof forty);
    EXPECT_EQ(murmex_get_segment(session, 0, reinterpret_cast<murmex_segment *>(small)),
              MURMEX_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(small[8], 0x5A) << "nothing written";
    EXPECT_EQ(murmex_get_segment(session, 0, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);

    murmex_segment_init(&segment);
    EXPECT_EQ(murmex_get_segment(session, 0, &segment), MURMEX_STATUS_OK);
    // 16000 samples ending at 1000 ms corresponds to a rate of 16 kHz.
    EXPECT_EQ(segment.t1_ms, 1000);
    EXPECT_EQ(segment.n_words, 2);
    EXPECT_STREQ(segment.text, "heard 16000 samples");

    murmex_token token;
    murmex_token_init(&token);
    EXPECT_EQ(murmex_get_token(session, 1, &token), MURMEX_STATUS_OK);
    EXPECT_EQ(token.id, 8);
    EXPECT_STREQ(token.text, " samples");
    // Index 2 is one past the last token. The record still holds " samples" from the call before,
    // so a null text shows that it was cleared rather than left alone.
    EXPECT_EQ(murmex_get_token(session, 2, &token), MURMEX_STATUS_OK);
    EXPECT_EQ(token.text, nullptr);

    murmex_word word;
    murmex_word_init(&word);
    EXPECT_EQ(murmex_get_word(session, 1, &word), MURMEX_STATUS_OK);
    EXPECT_EQ(word.t0_ms, 500);
    murmex_speaker_segment speaker;
    murmex_speaker_segment_init(&speaker);
    EXPECT_EQ(murmex_get_speaker_segment(session, 0, &speaker), MURMEX_STATUS_OK);
    EXPECT_EQ(speaker.speaker_id, 1);

    murmex_timings timings;
    murmex_timings_init(&timings);
    EXPECT_EQ(murmex_get_timings(session, &timings), MURMEX_STATUS_OK);
    EXPECT_FLOAT_EQ(timings.decode_ms, 1.5f);
    timings.struct_size = 23;
    EXPECT_EQ(murmex_get_timings(session, &timings), MURMEX_STATUS_BAD_STRUCT_SIZE);
    // The record still claims the refused 23 bytes, yet the answer is about the argument: the null
    // session is noticed before the size is judged.
    EXPECT_EQ(murmex_get_timings(nullptr, &timings), MURMEX_STATUS_INVALID_ARGUMENT);

    // Getters that return a plain value have no status to give, so a null session yields a neutral
    // value: zero or an empty string, not a null pointer.
    EXPECT_EQ(murmex_n_segments(nullptr), 0);
    EXPECT_STREQ(murmex_full_text(nullptr), "");
    EXPECT_STREQ(murmex_detected_language(session), "en");
    EXPECT_EQ(murmex_returned_timestamp_kind(session), MURMEX_TIMESTAMPS_WORD);
    murmex_session_free(session);
}

TEST(ModelQueries, NullModelAndBitBounds) {
    EXPECT_STREQ(murmex_model_arch_string(nullptr), "");
    EXPECT_STREQ(murmex_model_variant_string(nullptr), "");
    EXPECT_STREQ(murmex_model_backend(nullptr), "");
    EXPECT_EQ(murmex_model_supports(nullptr, 0), 0);
    EXPECT_EQ(murmex_model_accepts_ext_kind(nullptr, MURMEX_EXT_RUN, MURMEX_EXT_KIND_WHRN), 0);
    EXPECT_EQ(murmex_model_device(nullptr), nullptr);
    murmex_model_free(nullptr);

    auto model = asr_model();
    // With every bit set, 63 is the last valid feature and 64 must be refused by a bounds check.
    // Shifting a 64-bit value by 64 would be undefined in C++.
    model->features = ~uint64_t{0};
    EXPECT_EQ(murmex_model_supports(model.get(), 63), 1);
    EXPECT_EQ(murmex_model_supports(model.get(), 64), 0);
    // A family may leave its name and its extension hook null. The queries must then answer an
    // empty string and 0 instead of using the null pointers.
    murmex::ArchOps no_name = fake_family::ops;
    no_name.name = nullptr;
    no_name.accepts_ext_kind = nullptr;
    model->ops = &no_name;
    EXPECT_STREQ(murmex_model_arch_string(model.get()), "");
    EXPECT_EQ(murmex_model_accepts_ext_kind(model.get(), MURMEX_EXT_RUN, MURMEX_EXT_KIND_WHRN), 0);
    model->ops = &fake_family::ops;
}

TEST(ModelQueries, CapabilitiesOf31BytesWriteExactly31) {
    auto model = asr_model();
    model->capabilities.supports_streaming = 1;
    model->capabilities.supports_spec_decode = 1;
    // The buffer is longer than the claimed size and filled with 0xEE, so a write past the claimed
    // end would show.
    unsigned char record[56];
    std::memset(record, 0xEE, sizeof record);
    uint64_t size = 30;
    std::memcpy(record, &size, sizeof size);
    EXPECT_EQ(murmex_model_get_capabilities(model.get(), reinterpret_cast<murmex_capabilities *>(record)),
              MURMEX_STATUS_BAD_STRUCT_SIZE);
    size = 31;
    std::memcpy(record, &size, sizeof size);
    EXPECT_EQ(murmex_model_get_capabilities(model.get(), reinterpret_cast<murmex_capabilities *>(record)),
              MURMEX_STATUS_OK);
    uint64_t written_size = 0;
    std::memcpy(&written_size, record, sizeof written_size);
    EXPECT_EQ(written_size, 31u);
    // A 31-byte record covers offsets 0 to 30, so byte 30 is the last one written and byte 31 must
    // keep its fill.
    EXPECT_EQ(record[30], 1) << "supports_streaming";
    EXPECT_EQ(record[31], 0xEE) << "supports_spec_decode lies beyond 31 bytes";
    EXPECT_EQ(murmex_model_get_capabilities(model.get(), nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(ModelQueries, TranslationPairs) {
    auto model = asr_model();
    // Without a list of pairs the model restricts nothing, so even an empty or null language
    // passes. Once a list is set, a pair must match exactly, in direction and in letter case, and
    // the empty target accepted here is refused.
    EXPECT_TRUE(model->allows_translation_pair("en", ""));
    EXPECT_TRUE(model->allows_translation_pair(nullptr, "de"));
    model->set_translation_pairs({"en>de", "en>fr"});
    EXPECT_TRUE(model->allows_translation_pair("en", "de"));
    EXPECT_FALSE(model->allows_translation_pair("de", "en"));
    EXPECT_FALSE(model->allows_translation_pair("en", ""));
    EXPECT_FALSE(model->allows_translation_pair("EN", "de"));
}
