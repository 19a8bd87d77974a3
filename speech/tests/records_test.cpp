/*
 * Checks how records that carry their own struct_size cross the C interface. Init functions fill a
 * record with its size and defaults, read_record lays the caller's fields over those defaults as
 * far as the stated size reaches, and write_record copies a result back under the size the caller
 * stated. The status texts and the size and tag check on extension records are covered too. Each
 * test builds its own records, so none depends on another or on a loaded model.
 */
#include <gtest/gtest.h>

#include "core/records.h"
#include "murmex.h"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

TEST(StatusString, EveryCodeHasItsTextAndOthersAreUnknown) {
    EXPECT_STREQ(murmex_status_string(MURMEX_STATUS_OK), "ok");
    EXPECT_STREQ(murmex_status_string(MURMEX_STATUS_BAD_STRUCT_SIZE),
                 "caller-owned struct missing or has bad struct_size");
    EXPECT_STREQ(murmex_status_string(MURMEX_STATUS_INPUT_TOO_SHORT), "input audio too short");
    // Values outside the enum must still give a printable string, so a caller can log whatever it
    // was handed.
    EXPECT_STREQ(murmex_status_string(static_cast<murmex_status>(22)), "unknown status");
    EXPECT_STREQ(murmex_status_string(static_cast<murmex_status>(0xFFFFFFFFu)), "unknown status");
    EXPECT_STREQ(murmex_status_string(static_cast<murmex_status>(-1)), "unknown status");
}

TEST(RecordInit, WritesFullSizeAndDefaultsOverGarbage) {
    murmex_run_params run;
    // The 0xAB fill shows that each value expected below was written by the init function and not
    // left over from zeroed memory.
    std::memset(&run, 0xAB, sizeof run);
    EXPECT_EQ(murmex_run_params_init(&run), &run);
    // The literal size pins the record's layout: adding or resizing a field so that the total
    // changes fails here.
    EXPECT_EQ(run.struct_size, 104u);
    EXPECT_EQ(run.timestamps, MURMEX_TIMESTAMPS_AUTO);
    EXPECT_EQ(run.spec_k_drafts, -1);
    EXPECT_EQ(run.language, nullptr);
    EXPECT_EQ(run.reserved1[6], 0);

    murmex_backend_init_params backend;
    std::memset(&backend, 0xAB, sizeof backend);
    murmex_backend_init_params_init(&backend);
    EXPECT_EQ(backend.allowed_backends, 0xFFFFFFFFu);
    EXPECT_EQ(backend.module_dir, nullptr);

    murmex_device_info info;
    std::memset(&info, 0xAB, sizeof info);
    murmex_device_info_init(&info);
    EXPECT_EQ(info.struct_size, 64u);
    EXPECT_EQ(info.device_type, 0);

    EXPECT_EQ(murmex_run_params_init(nullptr), nullptr);
    EXPECT_EQ(murmex_timings_init(nullptr), nullptr);
}

TEST(ReadRecord, ShortRecordKeepsDefaultsBeyondItsSize) {
    // 68 bytes cover spec_k_drafts; the vocabulary, prompt and prefix keep their defaults.
    std::vector<unsigned char> caller(sizeof(murmex_run_params), 0xFF);
    murmex_run_params image;
    murmex_run_params_init(&image);
    image.struct_size = 68;
    image.spec_k_drafts = 3;
    // Only the first 68 bytes are valid; the rest stay 0xFF, so reading past struct_size would
    // turn the null pointers checked below into all-ones values.
    std::memcpy(caller.data(), &image, 68);
    murmex_run_params copy;
    murmex_run_params_init(&copy);
    ASSERT_TRUE(murmex::read_record(reinterpret_cast<const murmex_run_params *>(caller.data()),
                                    MURMEX_RUN_PARAMS_MIN_SIZE, copy));
    EXPECT_EQ(copy.spec_k_drafts, 3);
    EXPECT_EQ(copy.vocabulary, nullptr);
    EXPECT_EQ(copy.prompt, nullptr);
    EXPECT_EQ(copy.prefix, nullptr);

    // One byte less than the size accepted above is refused, which puts the minimum at exactly 68.
    image.struct_size = 67;
    EXPECT_FALSE(murmex::read_record(&image, MURMEX_RUN_PARAMS_MIN_SIZE, copy));
    // The record type is spelled out because a bare nullptr gives the template nothing to deduce
    // it from.
    EXPECT_FALSE(murmex::read_record<murmex_run_params>(nullptr, MURMEX_RUN_PARAMS_MIN_SIZE, copy));
}

TEST(ReadRecord, ASizeEndingInsideAFieldKeepsThatFieldsDefault) {
    struct Case {
        uint64_t size;
        uint32_t policy;    // read from the caller's bytes
        uint32_t agreement; // likewise
    };
    // Sizes 17-19 end inside commit_policy, 21-23 inside stable_prefix_agreement_n.
    const Case cases[] = {{16, 0, 0},
                          {17, 0, 0},
                          {19, 0, 0},
                          {20, 0x01020304u, 0},
                          {22, 0x01020304u, 0},
                          {24, 0x01020304u, 0x05060708u},
                          {32, 0x01020304u, 0x05060708u}};
    // The four bytes of each test value differ and are non-zero, so a partly copied field would
    // show. At size 22 a plain byte copy would bring over two bytes of the agreement count, 0x0708
    // on a little-endian machine, where 0 is expected.
    for (const Case & c : cases) {
        murmex_stream_params caller;
        murmex_stream_params_init(&caller);
        caller.struct_size = c.size;
        caller.commit_policy = 0x01020304u;
        caller.stable_prefix_agreement_n = 0x05060708u;
        // Zeroed instead of initialised, so the default a cut field keeps is 0 here.
        murmex_stream_params copy{};
        ASSERT_TRUE(murmex::read_record(&caller, MURMEX_STREAM_PARAMS_MIN_SIZE, copy)) << c.size;
        EXPECT_EQ(copy.struct_size, c.size);
        EXPECT_EQ(copy.commit_policy, c.policy) << c.size;
        EXPECT_EQ(copy.stable_prefix_agreement_n, c.agreement) << c.size;
    }

    // A run record ending halfway through its prompt pointer keeps the default, a null prompt.
    static const char prompt[] = "names";
    murmex_run_params run;
    murmex_run_params_init(&run);
    run.prompt = prompt;
    run.n_vocabulary = 2;
    // Four bytes are half of a 64-bit pointer. Copying them would leave a broken address, so the
    // whole field has to be skipped while n_vocabulary before it is still read.
    run.struct_size = offsetof(murmex_run_params, prompt) + 4;
    murmex_run_params copy;
    murmex_run_params_init(&copy);
    ASSERT_TRUE(murmex::read_record(&run, MURMEX_RUN_PARAMS_MIN_SIZE, copy));
    EXPECT_EQ(copy.n_vocabulary, 2);
    EXPECT_EQ(copy.prompt, nullptr);
}

TEST(WriteRecord, KeepsCallerSizeAndLeavesExcessUntouched) {
    // Stands for a caller whose record is 8 bytes longer than the library's. The 0xEE fill marks
    // the excess, and struct_size, the first field, is set to the larger size.
    std::vector<unsigned char> caller(sizeof(murmex_timings) + 8, 0xEE);
    const uint64_t larger = sizeof(murmex_timings) + 8;
    std::memcpy(caller.data(), &larger, sizeof larger);
    murmex_timings image;
    murmex_timings_init(&image);
    image.decode_ms = 2.5f;
    ASSERT_TRUE(murmex::write_record(image, reinterpret_cast<murmex_timings *>(caller.data()),
                                     MURMEX_TIMINGS_MIN_SIZE));
    murmex_timings written;
    std::memcpy(&written, caller.data(), sizeof written);
    // The image carries the library's own size, so this holds only if the write leaves the
    // caller's struct_size in place.
    EXPECT_EQ(written.struct_size, larger);
    EXPECT_EQ(written.decode_ms, 2.5f);
    EXPECT_EQ(caller[sizeof(murmex_timings)], 0xEE);
}

TEST(ExtCheck, SizeIsCheckedBeforeTagThenMinimum) {
    struct Ext {
        uint64_t struct_size;
        uint32_t kind;
        uint32_t reserved;
        uint64_t body;
    };
    EXPECT_EQ(MURMEX_EXT_KIND_PKST, 0x54534B50u);
    // A null extension means none was given and passes whatever the minimum.
    EXPECT_EQ(murmex_ext_check(nullptr, MURMEX_EXT_KIND_PKST, 24), MURMEX_STATUS_OK);
    // Both size and tag are wrong here; the size error must win, since 12 bytes do not even cover
    // the 16 up to the end of the reserved field.
    Ext wrong_tag_short{12, MURMEX_EXT_KIND_WHRN, 0, 0};
    EXPECT_EQ(murmex_ext_check(&wrong_tag_short, MURMEX_EXT_KIND_PKST, 16), MURMEX_STATUS_BAD_STRUCT_SIZE);
    Ext wrong_tag{16, MURMEX_EXT_KIND_WHRN, 0, 0};
    EXPECT_EQ(murmex_ext_check(&wrong_tag, MURMEX_EXT_KIND_PKST, 16), MURMEX_STATUS_INVALID_ARGUMENT);
    // With the tag matching, 16 bytes still fall short of the 24 this kind is asked for, so the
    // error is about size again.
    Ext right_tag{16, MURMEX_EXT_KIND_PKST, 0, 0};
    EXPECT_EQ(murmex_ext_check(&right_tag, MURMEX_EXT_KIND_PKST, 24), MURMEX_STATUS_BAD_STRUCT_SIZE);
    Ext full{24, MURMEX_EXT_KIND_PKST, 0, 0};
    EXPECT_EQ(murmex_ext_check(&full, MURMEX_EXT_KIND_PKST, 24), MURMEX_STATUS_OK);
}
