// The offline run's own behaviour: the draft count, abort, the clip limits, the result record, the
// verify pass at the clip end over a cache that was just big enough for the clip, and an end-of-sequence
// token as the first prediction.

#include "log_capture.h"
#include "support.h"

#include <gtest/gtest.h>

namespace vr_test {
namespace {

using murmex_test::LogCapture;

TEST(VoxtralRealtimeRun, DraftCountFromTheRunParameters) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    EXPECT_EQ(vr::spec_drafts(nullptr), 1);
    const struct {
        int32_t requested;
        int32_t drafts;
    } cases[] = {{0, 0}, {-1, 1}, {-5, 1}, {3, 3}, {8, 8}, {100, 8}};
    for (const auto & c : cases) {
        params.spec_k_drafts = c.requested;
        EXPECT_EQ(vr::spec_drafts(&params), c.drafts) << c.requested;
    }
    params.spec_k_drafts = 0;
    params.struct_size = 64; // a record that ends before the field
    EXPECT_EQ(vr::spec_drafts(&params), 1);
}

int stop_at_once(void *) {
    return 1;
}

TEST(VoxtralRealtimeRun, AbortBeforeAnythingIsComputed) {
    Model m = load(model_path());
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    inner(s).abort_callback = stop_at_once;
    EXPECT_EQ(murmex_run(s.get(), short_clip().data(), static_cast<int>(short_clip().size()), nullptr),
              MURMEX_STATUS_ABORTED);
    EXPECT_TRUE(inner(s).mel.empty());
}

TEST(VoxtralRealtimeRun, ResultIsOneSegmentOfTheUnpaddedClip) {
    Model m = load(model_path());
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    const std::vector<float> clip(short_clip().begin(), short_clip().begin() + 40000);
    ASSERT_EQ(murmex_run(s.get(), clip.data(), static_cast<int>(clip.size()), nullptr), MURMEX_STATUS_OK);
    ASSERT_EQ(inner(s).segments.size(), 1u);
    EXPECT_EQ(inner(s).segments[0].t0_ms, 0);
    EXPECT_EQ(inner(s).segments[0].t1_ms, 2500);
    EXPECT_EQ(inner(s).segments[0].text, inner(s).text);
    EXPECT_EQ(inner(s).has_result, 1);
}

TEST(VoxtralRealtimeRun, ClipBeyondTheDecoderPositionsIsRefused) {
    const std::string path = edited_model("cap100_run", {[](gguf_context * g) {
                                                            gguf_set_val_u32(g, "stt.voxtral_realtime.decoder.max_position_embeddings", 100);
                                                        },
                                                        {}, {}, {}});
    Model m = load(path);
    ASSERT_NE(m, nullptr);
    Session s = open_session(m.get());
    LogCapture log;
    EXPECT_EQ(murmex_run(s.get(), short_clip().data(), static_cast<int>(short_clip().size()), nullptr),
              MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("clip needs 112 positions > model max 100"));
}

// A verify pass writes cur .. cur + k, past the clip's N positions at its end: a cache of N + 1 slots
// is grown to hold them, and the tokens stay the reference's.
TEST(VoxtralRealtimeRun, VerifyAtTheClipEndHasItsCacheSlots) {
    Model m = load(model_path());
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    const vr::HParams & hp = inner(m).hparams;
    const int32_t n = 111; // audio tokens of the 3 s clip
    murmex::causal_lm::kv_free(inner(s).kv);
    ASSERT_TRUE(murmex::causal_lm::kv_init(inner(s).kv, inner(m).backends.primary, n + 1, hp.n_kv_heads,
                                           hp.head_dim, hp.dec_n_layers, GGML_TYPE_F32));
    std::string text;
    ASSERT_EQ(vr::run_offline(inner(s), inner(m), short_clip().data(), static_cast<int64_t>(short_clip().size()), 30,
                              false, 8, text),
              MURMEX_STATUS_OK);
    EXPECT_GE(inner(s).kv.capacity, n + 8 + 1);
    EXPECT_EQ(inner(s).run_tokens, expected_tokens("tokens.short.30", inner(m).special.eos_id));
}

TEST(VoxtralRealtimeRun, EndOfSequenceFirstEndsDecoding) {
    ASSERT_TRUE(reference().ok());
    const int32_t first = reference().ints("tokens.short.30").front();
    const std::string path = edited_model("eos_first", {[first](gguf_context * g) {
                                                           gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id",
                                                                            static_cast<uint32_t>(first));
                                                       },
                                                       {}, {}, {}});
    Model m = load(path);
    ASSERT_NE(m, nullptr);
    Session s = open_session(m.get());
    for (const int32_t k : {0, 3}) {
        SCOPED_TRACE(k);
        std::string text;
        ASSERT_EQ(vr::run_offline(inner(s), inner(m), short_clip().data(), static_cast<int64_t>(short_clip().size()),
                                  30, false, k, text),
                  MURMEX_STATUS_OK);
        EXPECT_EQ(inner(s).run_tokens, std::vector<int32_t>{first});
    }
}

} // namespace
} // namespace vr_test
