// The murmex_vad_ functions around the real detector: records, carry-over, resets and failed feeds.

#include "arch/silero_vad/session.h"
#include "core/model.h"
#include "vad_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vad_test {
namespace {

// Each test gets its own model and session, so stream state never passes from one test to the
// next. The session is declared after the model and is therefore destroyed before it.
class VadInterface : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use both handles
    // without checking them.
    void SetUp() override {
        model = load(cached_model("silero-vad-v6.2-F32.gguf"));
        ASSERT_NE(model, nullptr);
        session = open_session(model.get(), 1);
        ASSERT_NE(session, nullptr);
    }

    // A new record is initialised for each call because the library checks struct_size before it
    // fills the record.
    murmex_vad_result result() {
        murmex_vad_result r;
        murmex_vad_result_init(&r);
        EXPECT_EQ(murmex_vad_get_result(session.get(), &r), MURMEX_STATUS_OK);
        return r;
    }

    murmex_status feed(const float * samples, int n) {
        return murmex_vad_stream_feed(session.get(), samples, n);
    }

    const std::vector<float> & speech = clip("speech").samples;
    ModelPtr model;
    SessionPtr session;
};

TEST_F(VadInterface, InfoNamesTheFrameOfTheModel) {
    murmex_vad_info info;
    murmex_vad_info_init(&info);
    EXPECT_EQ(murmex_vad_get_info(model.get(), &info), MURMEX_STATUS_OK);
    EXPECT_EQ(info.struct_size, 16u);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.frame_samples, 512);
    EXPECT_EQ(murmex_vad_get_info(nullptr, &info), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex_vad_get_info(model.get(), nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    // One byte below the 16 that the init function sets.
    info.struct_size = 15;
    EXPECT_EQ(murmex_vad_get_info(model.get(), &info), MURMEX_STATUS_BAD_STRUCT_SIZE);
}

// A hand-made model that offers only the recogniser role is enough here, since both calls must
// refuse it by its role.
TEST_F(VadInterface, ModelsWithoutTheRoleAreRefused) {
    murmex_model recogniser;
    murmex::ArchOps no_vad{};
    no_vad.name = "other";
    recogniser.ops = &no_vad;
    recogniser.roles = MURMEX_ROLE_ASR;
    murmex_vad_info info;
    murmex_vad_info_init(&info);
    EXPECT_EQ(murmex_vad_get_info(&recogniser, &info), MURMEX_STATUS_ROLE_NOT_SERVED);
    // Any non-null value would do. It is never dereferenced and only shows that a refused init
    // sets the output to null.
    murmex_vad_session * out = reinterpret_cast<murmex_vad_session *>(&info);
    EXPECT_EQ(murmex_vad_session_init(&recogniser, nullptr, &out), MURMEX_STATUS_ROLE_NOT_SERVED);
    EXPECT_EQ(out, nullptr);
}

TEST_F(VadInterface, SessionParamsAreChecked) {
    murmex_vad_session * out = nullptr;
    EXPECT_EQ(murmex_vad_session_init(model.get(), nullptr, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex_vad_session_init(nullptr, nullptr, &out), MURMEX_STATUS_INVALID_ARGUMENT);
    murmex_vad_session_params params;
    murmex_vad_session_params_init(&params);
    EXPECT_EQ(params.struct_size, 16u);
    params.n_threads = -1;
    EXPECT_EQ(murmex_vad_session_init(model.get(), &params, &out), MURMEX_STATUS_INVALID_ARGUMENT);
    params.n_threads = 0;
    // One byte below 12, the smallest size this test expects to be accepted; the init function
    // sets 16.
    params.struct_size = 11;
    EXPECT_EQ(murmex_vad_session_init(model.get(), &params, &out), MURMEX_STATUS_BAD_STRUCT_SIZE);
    params.struct_size = 12; // the caller's older, shorter record
    ASSERT_EQ(murmex_vad_session_init(model.get(), &params, &out), MURMEX_STATUS_OK);
    SessionPtr own(out);
    ASSERT_EQ(murmex_vad_stream_feed(out, speech.data(), 512), MURMEX_STATUS_OK);
    EXPECT_GE(out->n_threads, 1); // 0 became the family's default
}

// Follows the carry-over by its numbers: 300 samples give no frame, and 300 more make 600 = 512 +
// 88, so one frame is scored and 88 samples wait.
TEST_F(VadInterface, PartialFramesWaitInTheCarryOver) {
    ASSERT_EQ(feed(speech.data(), 300), MURMEX_STATUS_OK);
    EXPECT_EQ(result().n_probs, 0);
    EXPECT_EQ(murmex_vad_probs(session.get()), nullptr);
    ASSERT_EQ(feed(speech.data() + 300, 300), MURMEX_STATUS_OK);
    EXPECT_EQ(result().n_probs, 1);
    EXPECT_EQ(result().first_frame, 0u);
    EXPECT_EQ(session->carry_over.size(), 88u);
    // An empty feed changes nothing of the stream and reports where it stands.
    ASSERT_EQ(feed(nullptr, 0), MURMEX_STATUS_OK);
    EXPECT_EQ(result().n_probs, 0);
    EXPECT_EQ(result().first_frame, 1u);
    EXPECT_EQ(session->carry_over.size(), 88u);
    // The waiting 88 and these 1024 make 1112 = 2 * 512 + 88. Two frames come out, numbered from 1
    // because frame 0 was already delivered.
    ASSERT_EQ(feed(speech.data() + 600, 1024), MURMEX_STATUS_OK);
    EXPECT_EQ(result().n_probs, 2);
    EXPECT_EQ(result().first_frame, 1u);
}

TEST_F(VadInterface, BadSamplesAreRefusedBeforeAnythingChanges) {
    ASSERT_EQ(feed(speech.data(), 1024), MURMEX_STATUS_OK);
    // Copied, so that the values can be compared after the refused feeds.
    const std::vector<float> before(murmex_vad_probs(session.get()), murmex_vad_probs(session.get()) + 2);
    std::vector<float> bad(speech.begin(), speech.begin() + 1024);
    for (float poison : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()}) {
        // Sample 700 lies in the second frame (512 to 1023). Scoring the first frame before
        // checking the second would already change the stored results.
        bad[700] = poison;
        EXPECT_EQ(feed(bad.data(), 1024), MURMEX_STATUS_INVALID_ARGUMENT);
    }
    EXPECT_EQ(feed(speech.data(), -1), MURMEX_STATUS_INVALID_ARGUMENT);
    // A null pointer is refused only with a positive count; an empty feed may pass null.
    EXPECT_EQ(feed(nullptr, 5), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex_vad_stream_feed(nullptr, speech.data(), 5), MURMEX_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(result().n_probs, 2);
    EXPECT_EQ(std::vector<float>(murmex_vad_probs(session.get()), murmex_vad_probs(session.get()) + 2),
              before);
    // The largest finite magnitude is a sample like any other.
    bad[700] = std::numeric_limits<float>::max();
    EXPECT_EQ(feed(bad.data(), 512), MURMEX_STATUS_OK);
}

TEST_F(VadInterface, ResetStartsANewStreamAndKeepsTheLastResults) {
    ASSERT_EQ(feed(speech.data(), 512 * 20), MURMEX_STATUS_OK);
    const std::vector<float> first(murmex_vad_probs(session.get()), murmex_vad_probs(session.get()) + 20);
    // Leaves 100 samples in the carry-over. If the reset kept them, every frame of the next feed
    // would start 100 samples early and the probabilities would differ.
    ASSERT_EQ(feed(speech.data(), 100), MURMEX_STATUS_OK);
    murmex_vad_stream_reset(session.get());
    EXPECT_EQ(murmex_vad_probs(session.get()), nullptr); // the last feed produced none
    ASSERT_EQ(feed(speech.data(), 512 * 20), MURMEX_STATUS_OK);
    murmex_vad_stream_reset(session.get());
    // The reset clears the stream but not the results, so the 20 probabilities of the last feed
    // can still be read.
    EXPECT_EQ(result().n_probs, 20);
    ASSERT_EQ(feed(speech.data(), 512 * 20), MURMEX_STATUS_OK);
    EXPECT_EQ(result().first_frame, 0u);
    // Zero context and zero state again: the very same probabilities.
    EXPECT_EQ(std::vector<float>(murmex_vad_probs(session.get()), murmex_vad_probs(session.get()) + 20),
              first);
    // A null session must be accepted; a crash here would fail the test.
    murmex_vad_stream_reset(nullptr);
}

// Counts its calls through the user pointer, lets the first one pass and asks for an abort from
// the second on.
int abort_from_second_block(void * calls) {
    return ++*static_cast<int *>(calls) >= 2 ? 1 : 0;
}

TEST_F(VadInterface, AFailedFeedLeavesAFreshStream) {
    // 600 frames are split into blocks of 256, 256 and 88, so the callback has a second block to
    // stop.
    std::vector<float> long_input(static_cast<size_t>(512) * 600);
    for (size_t i = 0; i < long_input.size(); ++i) {
        long_input[i] = speech[i % speech.size()];
    }
    // Gives the stream three frames of history and 100 waiting samples, so the checks below can
    // tell a cleared stream from an untouched one.
    ASSERT_EQ(feed(speech.data(), 512 * 3 + 100), MURMEX_STATUS_OK);
    int calls = 0;
    session->abort_callback = abort_from_second_block;
    session->abort_user_data = &calls;
    EXPECT_EQ(feed(long_input.data(), static_cast<int>(long_input.size())), MURMEX_STATUS_ABORTED);
    EXPECT_EQ(calls, 2); // the first block of 256 frames was scored, then the callback stopped the feed
    EXPECT_EQ(session->aborted, 1);
    EXPECT_EQ(result().n_probs, 0);
    EXPECT_EQ(result().first_frame, 0u);
    EXPECT_TRUE(session->carry_over.empty());
    // The counter is already at 2, so the callback would stop the next feed at its first call.
    session->abort_callback = nullptr;
    ASSERT_EQ(feed(speech.data(), 512 * 20), MURMEX_STATUS_OK);
    EXPECT_EQ(result().first_frame, 0u);
    // Exact equality with a session that never failed shows that no detector state of the aborted
    // feed is left over.
    SessionPtr fresh = open_session(model.get(), 1);
    EXPECT_EQ(probabilities(fresh.get(), std::vector<float>(speech.begin(), speech.begin() + 512 * 20), 0),
              std::vector<float>(murmex_vad_probs(session.get()), murmex_vad_probs(session.get()) + 20));
}

// No segments are produced, yet any index tried here, even -1, succeeds with a zeroed segment.
TEST_F(VadInterface, SegmentsStayEmpty) {
    ASSERT_EQ(feed(speech.data(), 512 * 30), MURMEX_STATUS_OK);
    EXPECT_EQ(result().n_segments, 0);
    for (int index : {-1, 0, 5}) {
        murmex_vad_segment segment;
        murmex_vad_segment_init(&segment);
        // Values other than zero, so the zeros expected below must have been written by the call.
        segment.start = 7;
        segment.end = 9;
        EXPECT_EQ(murmex_vad_get_segment(session.get(), index, &segment), MURMEX_STATUS_OK);
        EXPECT_EQ(segment.start, 0);
        EXPECT_EQ(segment.end, 0);
        EXPECT_EQ(segment.struct_size, 24u);
    }
    murmex_vad_segment segment;
    murmex_vad_segment_init(&segment);
    // A null session is accepted here, while murmex_vad_get_result refuses one.
    EXPECT_EQ(murmex_vad_get_segment(nullptr, 0, &segment), MURMEX_STATUS_OK);
    EXPECT_EQ(murmex_vad_get_segment(session.get(), 0, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    segment.struct_size = 23;
    EXPECT_EQ(murmex_vad_get_segment(session.get(), 0, &segment), MURMEX_STATUS_BAD_STRUCT_SIZE);
}

// A caller may pass a record shorter than the library's own. With a stated size of 28, bytes 28 to
// 31 must keep the 0xAB fill; 27 is too short and is refused.
TEST_F(VadInterface, AShortResultRecordGetsOnlyItsOwnBytes) {
    ASSERT_EQ(feed(speech.data(), 512 * 3), MURMEX_STATUS_OK);
    unsigned char image[32];
    std::memset(image, 0xAB, sizeof image);
    const uint64_t size = 28;
    std::memcpy(image, &size, sizeof size);
    EXPECT_EQ(murmex_vad_get_result(session.get(), reinterpret_cast<murmex_vad_result *>(image)),
              MURMEX_STATUS_OK);
    int32_t n_probs = 0;
    // The count follows the 8-byte size field, so it is read at offset 8.
    std::memcpy(&n_probs, image + 8, 4);
    EXPECT_EQ(n_probs, 3);
    for (int i = 28; i < 32; ++i) {
        EXPECT_EQ(image[i], 0xAB);
    }
    const uint64_t too_small = 27;
    std::memcpy(image, &too_small, sizeof too_small);
    EXPECT_EQ(murmex_vad_get_result(session.get(), reinterpret_cast<murmex_vad_result *>(image)),
              MURMEX_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(murmex_vad_get_result(nullptr, reinterpret_cast<murmex_vad_result *>(image)),
              MURMEX_STATUS_INVALID_ARGUMENT);
}

// Reads the detector's own cache fields through a downcast, which holds because the fixture loads
// a Silero model.
TEST_F(VadInterface, GraphsAreCachedPerBlockSize) {
    auto & silero = *static_cast<murmex::silero_vad::Session *>(session.get());
    // Pairs of frames fed and the graph size expected afterwards. One and three frames both use a
    // graph for 4, five get their own, and 300 = 256 + 44 ends on a block of 44.
    const std::pair<int, int> feeds[] = {{1, 4}, {3, 4}, {5, 5}, {300, 44}};
    for (const auto & [frames, graph] : feeds) {
        ASSERT_EQ(feed(speech.data(), 512 * frames), MURMEX_STATUS_OK);
        EXPECT_EQ(silero.cached_frames, graph) << frames << " frames";
    }
    // The last block above left a graph for 44 frames, so feeding 44 again must keep the same
    // graph pointer instead of building a new one. This check depends on the order of the feeds.
    const ggml_cgraph * kept = silero.cached.graph;
    ASSERT_EQ(feed(speech.data(), 512 * 44), MURMEX_STATUS_OK);
    EXPECT_EQ(silero.cached.graph, kept);
}

} // namespace
} // namespace vad_test
