// Runs that end early: silence gives an empty transcript, a context too small for audio and slots is
// refused, a missing capture fails the run.

#include "nar_fixture.h"

#include "log_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace granite_nar_test {
namespace {

TEST(GraniteNarRun, AllBlankGivesOneEmptySegment) {
    // The random model does not know silence; a large blank bias makes every frame a blank, as a trained
    // model does on 0.1 s of silence.
    murmex_test::TempDir dir;
    const std::string path = dir.file("blank.gguf");
    ASSERT_TRUE(murmex_test::write_edited(golden("small.gguf"), path,
                                          {nullptr,
                                           [](ggml_context * t) {
                                               static_cast<float *>(
                                                   ggml_get_tensor(t, "enc.ctc_proj.bias")->data)[0] = 100.0f;
                                           },
                                           {}}));
    Loaded m(path);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    Session s(m.model, 1);
    murmex_run_params params;
    murmex_run_params_init(&params);
    const std::vector<float> silence(1600, 0.0f);
    ASSERT_EQ(murmex::granite_nar::run(s.session, silence.data(), 1600, params), MURMEX_STATUS_OK);
    EXPECT_EQ(s.session->text, "");
    ASSERT_EQ(s.session->segments.size(), 1u);
    EXPECT_EQ(s.session->segments[0].t1_ms, 100);
    EXPECT_EQ(s.session->has_result, 1);
}

TEST(GraniteNarRun, RefusalsOfTheRun) {
    murmex_test::GgufData ref(golden("reference.gguf"));
    const std::vector<float> audio = ref.floats("audio");
    murmex_run_params params;
    murmex_run_params_init(&params);
    {
        // 6 audio tokens and 19 slots do not fit a 24-token context.
        Loaded m(golden("small.gguf"));
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
        Session s(m.model, 1, 24);
        murmex_test::LogCapture log;
        EXPECT_EQ(murmex::granite_nar::run(s.session, audio.data(), static_cast<int>(audio.size()), params),
                  MURMEX_STATUS_INPUT_TOO_LONG);
        EXPECT_TRUE(log.contains("6 audio + 19 text tokens exceed the 24-token context"));
        Session roomy(m.model, 1, 25);
        EXPECT_EQ(
            murmex::granite_nar::run(roomy.session, audio.data(), static_cast<int>(audio.size()), params),
            MURMEX_STATUS_OK);
    }
    murmex_test::TempDir dir;
    const std::string path = dir.file("capture.gguf");
    const int32_t indices[] = {2, 20};
    ASSERT_TRUE(murmex_test::write_edited(golden("small.gguf"), path,
                                          {[&](gguf_context * g) {
                                               gguf_set_arr_data(g, "stt.granite_nar.encoder.layer_indices",
                                                                 GGUF_TYPE_INT32, indices, 2);
                                           },
                                           nullptr,
                                           {}}));
    Loaded m(path);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    Session s(m.model, 1);
    murmex_test::LogCapture log;
    EXPECT_EQ(murmex::granite_nar::run(s.session, audio.data(), static_cast<int>(audio.size()), params),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("missing capture for layer index 20"));
}

} // namespace
} // namespace granite_nar_test
