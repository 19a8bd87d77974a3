// The diarize operations of a standalone model: extension record checks, the session and the forward
// from samples.

#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace sortformer_test {
namespace {

using murmex::DiarizeParams;
using murmex::DiarizeResult;
using murmex::sortformer::DiarizeExt;

// Each refused record breaks one field only, so the status shows which check caught it.
TEST(SortformerOps, ChecksTheExtensionRecord) {
    struct Case {
        const char * what;
        uint64_t size;
        uint32_t kind;
        uint32_t preset;
        murmex_status want;
    };
    // Preset 3 is the highest accepted value and 4 the first refused one. A wrong size has a
    // status of its own, separate from a wrong tag or preset.
    const Case cases[] = {
        {"low latency", 24, MURMEX_EXT_KIND_SFDR, 3, MURMEX_STATUS_OK},
        {"none", 24, MURMEX_EXT_KIND_SFDR, 0, MURMEX_STATUS_OK},
        {"unknown preset", 24, MURMEX_EXT_KIND_SFDR, 4, MURMEX_STATUS_INVALID_ARGUMENT},
        {"wrong tag", 24, MURMEX_EXT_KIND_WHRN, 0, MURMEX_STATUS_INVALID_ARGUMENT},
        {"shorter than the record", 20, MURMEX_EXT_KIND_SFDR, 0, MURMEX_STATUS_BAD_STRUCT_SIZE},
        {"shorter than a header", 8, MURMEX_EXT_KIND_SFDR, 0, MURMEX_STATUS_BAD_STRUCT_SIZE},
    };
    for (const Case & c : cases) {
        DiarizeExt ext;
        // The size is a claim made by the caller; writing a smaller number is enough to act as a
        // shorter record, while the object itself stays whole.
        ext.struct_size = c.size;
        ext.kind = c.kind;
        ext.preset = c.preset;
        DiarizeParams params;
        params.ext = &ext;
        EXPECT_EQ(murmex::sortformer::check_ext(params), c.want) << c.what;
    }
    // Parameters without an extension record are valid.
    EXPECT_EQ(murmex::sortformer::check_ext(DiarizeParams{}), MURMEX_STATUS_OK);
}

// Lets the unique_ptr below own a session that init_session hands over as a raw pointer.
struct SessionFree {
    void operator()(murmex_diarize_session * s) const { delete s; }
};

TEST(SortformerOps, DiarizesSamples) {
    ModelPtr model = load(small_model);
    ASSERT_NE(model, nullptr);
    const murmex::DiarizeOps * ops = model->ops->diarize;
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->info(model.get()), 4);
    // Declared after the model, so it is destroyed before the model it points to.
    std::unique_ptr<murmex_diarize_session, SessionFree> session(ops->init_session(model.get(), nullptr));
    // The test calls the operation table directly and so fills in these session fields itself.
    session->model = model.get();
    session->n_threads = 1;

    std::vector<float> samples(24000);
    for (size_t i = 0; i < samples.size(); ++i) {
        // A tone under a slow envelope, with values within -0.3 to 0.3.
        samples[i] =
            0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
    }
    DiarizeResult result;
    ASSERT_EQ(ops->forward(session.get(), samples.data(), static_cast<int>(samples.size()), DiarizeParams{},
                           result),
              MURMEX_STATUS_OK);
    // 24000 samples are 150 mel frames, 19 output frames of 80 ms.
    EXPECT_EQ(result.n_frames, 19);
    EXPECT_EQ(result.n_speakers, 4);
    EXPECT_DOUBLE_EQ(result.frame_ms, 80.0);
    EXPECT_EQ(result.probs.size(), 19u * 4u);
    EXPECT_GT(session->encode_us, 0);

    // A second call starts afresh and gives the same result; a preset changes only the chunking.
    DiarizeResult again;
    ASSERT_EQ(
        ops->forward(session.get(), samples.data(), static_cast<int>(samples.size()), DiarizeParams{}, again),
        MURMEX_STATUS_OK);
    // Exact equality of the floats is intended: any state left over from the first call would show
    // up here.
    EXPECT_EQ(again.probs, result.probs);
    DiarizeExt ext;
    ext.preset = murmex::sortformer::preset_high_latency;
    DiarizeParams with_preset;
    with_preset.ext = &ext;
    ASSERT_EQ(
        ops->forward(session.get(), samples.data(), static_cast<int>(samples.size()), with_preset, again),
        MURMEX_STATUS_OK);
    // Only the frame count is compared, since other chunk borders may change the probabilities
    // themselves.
    EXPECT_EQ(again.n_frames, 19);

    // with_preset still points at ext, so changing the field is enough to change the next call.
    ext.preset = 4;
    EXPECT_EQ(
        ops->forward(session.get(), samples.data(), static_cast<int>(samples.size()), with_preset, again),
        MURMEX_STATUS_INVALID_ARGUMENT);
    // A non-zero return asks the run to stop. This comes last because it leaves the aborted flag
    // set on the session.
    session->abort_callback = [](void *) { return 1; };
    EXPECT_EQ(
        ops->forward(session.get(), samples.data(), static_cast<int>(samples.size()), DiarizeParams{}, again),
        MURMEX_STATUS_ABORTED);
    EXPECT_EQ(session->aborted, 1);
}

} // namespace
} // namespace sortformer_test
