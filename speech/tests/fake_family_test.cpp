// A model file written by the test GGUF writer loads through the registry into the fake family, and
// every slot of the family's table is reached through the core.
#include <gtest/gtest.h>

#include "core/registry.h"
#include "fake_family.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <vector>

namespace {

// Each test gets a fresh fixture, so the directory, the registration and the captured log are its
// own. Members are built in the order written and destroyed in reverse: the log capture goes first
// and the directory last.
class FakeFamilyLoad : public ::testing::Test {
protected:
    murmex_test::TempDir dir;
    murmex::ScopedExtraArch registered{&fake_family::ops};
    murmex_test::LogCapture log;
};

} // namespace

// Slot counts come from free functions and so outlast a single test; they are cleared just before
// the load, so that the loop at the end sees only calls made here.
TEST_F(FakeFamilyLoad, LoadsThroughTheRegistryAndReachesEverySlot) {
    const std::string path = dir.file("fake.gguf");
    ASSERT_TRUE(fake_family::write_model_file(path));
    fake_family::reset_calls();

    murmex_model * model = nullptr;
    ASSERT_EQ(murmex_model_load_file(path.c_str(), nullptr, &model), MURMEX_STATUS_OK);
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(murmex_model_arch_string(model), "fake_family");
    EXPECT_STREQ(murmex_model_variant_string(model), "tiny");
    EXPECT_STREQ(murmex_model_backend(model), "CPU");
    EXPECT_EQ(murmex_model_supports(model, 7), 1);
    EXPECT_EQ(murmex_model_supports(model, 4), 0);
    EXPECT_EQ(model->string_kv.at("general.name"), "fake model");
    // The cast holds because the loaded model came from the fake family's table. 2.5 has an exact
    // float form, so plain equality is enough.
    EXPECT_EQ(static_cast<fake_family::FakeModel *>(model)->gain0, 2.5f) << "weights uploaded from the file";
    ggml_backend_dev_t device = murmex_model_device(model);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(ggml_backend_dev_type(device), GGML_BACKEND_DEVICE_TYPE_CPU);

    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    ASSERT_EQ(murmex_model_get_capabilities(model, &caps), MURMEX_STATUS_OK);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.supports_translate, 1);
    // Both list lengths are asserted, not just expected, since the lines after them index into the
    // lists: with fewer than three languages, languages[2] would be read past the end.
    ASSERT_EQ(caps.n_languages, 3);
    EXPECT_STREQ(caps.languages[2], "fr");
    ASSERT_EQ(caps.n_translate_target_languages, 2);
    EXPECT_STREQ(caps.translate_target_languages[0], "de");
    EXPECT_EQ(murmex_model_accepts_ext_kind(model, MURMEX_EXT_RUN, MURMEX_EXT_KIND_WHRN), 1);
    EXPECT_EQ(murmex_model_accepts_ext_kind(model, MURMEX_EXT_STREAM, MURMEX_EXT_KIND_WHRN), 0);

    murmex_session * session = nullptr;
    ASSERT_EQ(murmex_session_init(model, nullptr, &session), MURMEX_STATUS_OK);
    std::vector<float> samples(8000, 0.5f);
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.task = MURMEX_TASK_TRANSLATE;
    params.language = "en";
    params.target_language = "fr";
    ASSERT_EQ(murmex_run(session, samples.data(), 8000, &params), MURMEX_STATUS_OK);
    EXPECT_STREQ(murmex_full_text(session), "heard 8000 samples");
    EXPECT_EQ(murmex_n_words(session), 2);

    // The batch and stream slots, called straight through the table.
    const murmex::ArchOps & ops = *model->ops;
    // The null entry sits in the middle on purpose. Its own result carries INVALID_ARGUMENT, the
    // call as a whole still returns OK, and the entry after it is processed. The third count is
    // 320, so its text cannot be mistaken for that of the first entry.
    const float * batch[] = {samples.data(), nullptr, samples.data()};
    const int counts[] = {160, 160, 320};
    ASSERT_EQ(ops.run_batch(session, batch, counts, 3, params), MURMEX_STATUS_OK);
    ASSERT_EQ(session->batch_results.size(), 3u);
    EXPECT_EQ(session->batch_results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session->batch_results[2].text, "heard 320 samples");

    murmex_stream_params stream;
    murmex_stream_params_init(&stream);
    stream.commit_policy = MURMEX_COMMIT_STABLE_PREFIX;
    murmex_stream_update update;
    murmex_stream_update_init(&update);
    // params still asks for translation, and the check slot turns that down. Begin, called
    // directly with the same arguments, succeeds: it does not repeat the check, so a caller of the
    // table has to make it first.
    EXPECT_EQ(ops.stream_check(session, params, stream), MURMEX_STATUS_UNSUPPORTED_TASK);
    ASSERT_EQ(ops.stream_begin(session, params, stream), MURMEX_STATUS_OK);
    EXPECT_EQ(murmex_run(session, samples.data(), 8000, nullptr), MURMEX_STATUS_INVALID_ARGUMENT)
        << "no run while a stream is active";
    // At 16000 samples a second, 1600 samples are 100 ms. Feeding reports them as received, and
    // finalizing then reports the same 100 ms as committed.
    ASSERT_EQ(ops.stream_feed(session, samples.data(), 1600, &update), MURMEX_STATUS_OK);
    EXPECT_EQ(update.input_received_ms, 100);
    ASSERT_EQ(ops.stream_finalize(session, &update), MURMEX_STATUS_OK);
    EXPECT_EQ(update.audio_committed_ms, 100);
    // The session has to be idle again before the next run, which would otherwise be refused as
    // the one during the stream was.
    ops.stream_reset(session);
    EXPECT_EQ(session->stream_state, MURMEX_STREAM_IDLE);

    // Task and target language go back to a plain transcription, which leaves the language as the
    // one thing to refuse. With the model's language list emptied, "xx" still gets
    // UNSUPPORTED_LANGUAGE: an empty list does not let every language through.
    params.language = "xx";
    params.task = MURMEX_TASK_TRANSCRIBE;
    params.target_language = nullptr;
    model->set_languages({});
    EXPECT_EQ(murmex_run(session, samples.data(), 8000, &params), MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
    // These three slots are checked for being set but not called. The loop below therefore stops
    // at 12 although slot_count is 15, and starts at 2 because slot 1 counts only name reads by
    // tests.
    EXPECT_NE(ops.diarize, nullptr);
    EXPECT_NE(ops.langid, nullptr);
    EXPECT_NE(ops.vad, nullptr);

    for (int slot = 2; slot <= 12; ++slot) {
        EXPECT_GT(fake_family::calls(slot), 0) << "slot " << slot;
    }
    // The session was opened on this model, so it is released first.
    murmex_session_free(session);
    murmex_model_free(model);
}

TEST_F(FakeFamilyLoad, MissingWeightFailsTheLoadWithTheBindersMessage) {
    const std::string path = dir.file("no-gain.gguf");
    ASSERT_TRUE(fake_family::write_model_file(path, 1, false));
    // The pointer starts at a junk value that is never followed. Finding it null afterwards proves
    // that a failed load writes the out parameter instead of leaving it alone.
    murmex_model * model = reinterpret_cast<murmex_model *>(0x1);
    EXPECT_EQ(murmex_model_load_file(path.c_str(), nullptr, &model), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains("fake_family: missing tensor \"fake.gain\""));
}

TEST_F(FakeFamilyLoad, RolesZeroWithAsrHooksBecomeAsr) {
    const std::string path = dir.file("roles0.gguf");
    ASSERT_TRUE(fake_family::write_model_file(path, 0));
    murmex_model * model = nullptr;
    ASSERT_EQ(murmex_model_load_file(path.c_str(), nullptr, &model), MURMEX_STATUS_OK);
    // Equality, not a bit test: the table also has diarize, langid and vad hooks, and they add no
    // roles of their own.
    EXPECT_EQ(model->roles, static_cast<uint32_t>(MURMEX_ROLE_ASR));
    murmex_model_free(model);
}

TEST_F(FakeFamilyLoad, UnknownRoleBitFailsTheRoleCheckAndFreesTheModel) {
    const std::string path = dir.file("roles16.gguf");
    // 16 is the single bit 0x10, the form in which the log message prints it.
    ASSERT_TRUE(fake_family::write_model_file(path, 16));
    murmex_model * model = nullptr;
    EXPECT_EQ(murmex_model_load_file(path.c_str(), nullptr, &model), MURMEX_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(
        log.contains("murmex_model_load_file: arch 'fake_family' sets an unknown role bit (roles 0x10)"));
}

// The path names no file, so getting the argument error and its message shows that the request is
// checked before anything is opened.
TEST_F(FakeFamilyLoad, BackendRequestOutOfRangeIsRefusedBeforeTheFile) {
    murmex_model_load_params params;
    murmex_model_load_params_init(&params);
    params.backend = 7;
    murmex_model * model = nullptr;
    EXPECT_EQ(murmex_model_load_file("/nonexistent", &params, &model), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("murmex_model_load_file: invalid backend request 7"));
    // Read as a signed 32-bit number this is -1, which a range check with only an upper limit
    // would let through.
    params.backend = 0xFFFFFFFFu;
    EXPECT_EQ(murmex_model_load_file("/nonexistent", &params, &model), MURMEX_STATUS_INVALID_ARGUMENT);
    params.backend = 0;
    // The backend is back at 0, so the struct size is the only field left to refuse, and it too is
    // reported ahead of the missing file.
    params.struct_size = 23;
    EXPECT_EQ(murmex_model_load_file("/nonexistent", &params, &model), MURMEX_STATUS_BAD_STRUCT_SIZE);
}
