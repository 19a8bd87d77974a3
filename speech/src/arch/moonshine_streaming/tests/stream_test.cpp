// The stream session: fed in pieces of any size it keeps the single run's final frames, keys and values
// and ends with its tokens; the record, interval, agreement and time rules on small models.

#include "arch/moonshine_streaming/encoder.h"
#include "arch/moonshine_streaming/stream.h"
#include "loaded_model.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace moonshine_streaming_test {
namespace {

namespace ms = murmex::moonshine_streaming;

// Holds what one whole-audio run leaves behind, copied out of the session because the streams
// compared with it later run on that same session and overwrite its tokens.
struct SingleRun {
    std::vector<float> adapted;
    // One entry per decoder layer, each a flat array of frames times dec_d_model floats.
    std::vector<std::vector<float>> keys, values;
    std::vector<int32_t> tokens;
};

// The single run of the whole audio, with the adapted frames and every layer's cross keys and values.
SingleRun single_run(murmex_session * base, const std::vector<float> & audio) {
    // The casts hold only for a session opened on a streaming Moonshine model; nothing here checks
    // the type.
    auto & session = *static_cast<ms::MoonshineStreamingSession *>(base);
    const auto & model = *static_cast<const ms::MoonshineStreamingModel *>(session.model);
    SingleRun out;
    std::vector<float> frames;
    // encode_window sets t to the number of encoder frames; the adapter call and the cache sizes
    // below depend on it.
    int32_t t = 0;
    // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in a
    // function that returns SingleRun.
    EXPECT_EQ(
        ms::encode_window(session, model, audio.data(), static_cast<int>(audio.size()), false, frames, t),
        MURMEX_STATUS_OK);
    EXPECT_EQ(ms::run_adapter(session, model, frames.data(), t, 0, false, out.adapted), MURMEX_STATUS_OK);
    // This run fills the tokens and the cross caches read below, so it has to come before the
    // loop. A truncated output is accepted, since the tokens up to the limit can still be
    // compared.
    const murmex_status status = murmex_run(base, audio.data(), static_cast<int>(audio.size()), nullptr);
    EXPECT_TRUE(status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED) << status;
    // Layers lie one after another, packed by the t frames of this run: with t = 50 and a width of
    // 64 a layer is 3200 floats, and layer 1 starts at byte 12800.
    const size_t per_layer = static_cast<size_t>(t) * static_cast<size_t>(model.hparams.dec_d_model);
    for (int l = 0; l < model.hparams.dec_n_layers; ++l) {
        for (auto [tensor, host] :
             {std::pair{session.kv.cross_k, &out.keys}, std::pair{session.kv.cross_v, &out.values}}) {
            std::vector<float> layer(per_layer);
            ggml_backend_tensor_get(tensor, layer.data(), static_cast<size_t>(l) * per_layer * sizeof(float),
                                    per_layer * sizeof(float));
            host->push_back(std::move(layer));
        }
    }
    for (const auto & token : session.tokens) {
        out.tokens.push_back(token.id);
    }
    return out;
}

// Sizes that differ give infinity, so a missing or surplus frame fails the tolerance check instead
// of reading past the shorter vector. Two empty vectors give 0.
float max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    return worst;
}

// Stops at the first feed that fails and hands its status back. piece must be above 0, or the loop
// would not advance. An update record, when given, goes to each feed in turn.
murmex_status feed_in_pieces(murmex_session * session, const std::vector<float> & audio, size_t piece,
                             murmex_stream_update * update = nullptr) {
    for (size_t at = 0; at < audio.size(); at += piece) {
        // The last piece is what remains: 9600 samples in pieces of 4801 go in as 4801 and 4799.
        const int n = static_cast<int>(std::min(piece, audio.size() - at));
        if (const murmex_status status = murmex_stream_feed(session, audio.data() + at, n, update);
            status != MURMEX_STATUS_OK) {
            return status;
        }
    }
    return MURMEX_STATUS_OK;
}

// A fixed seed gives the same samples on each run, so a failure can be repeated. The values are
// not limited to -1..1: with a deviation of 0.3 a few fall outside.
std::vector<float> stream_noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<float> out(n);
    for (float & x : out) {
        x = dist(rng);
    }
    return out;
}

// Starts from the init function, so size and kind are valid and only the interval is set by the
// caller. The extension test then spoils those two fields on purpose.
murmex_moonshine_streaming_stream_ext interval_record(int32_t ms) {
    murmex_moonshine_streaming_stream_ext ext;
    murmex_moonshine_streaming_stream_ext_init(&ext);
    ext.min_decode_interval_ms = ms;
    return ext;
}

// Stores only the address of ext, so the record must live as long as the params are used; the
// tests keep it in a local beside them.
murmex_stream_params stream_params(const void * ext, uint32_t agreement = 0) {
    murmex_stream_params p;
    murmex_stream_params_init(&p);
    p.ext = ext;
    p.stable_prefix_agreement_n = agreement;
    return p;
}

TEST(MoonshineStreamingStream, PiecesOfAnySizeKeepTheSingleRunsFramesAndTokens) {
    for (const char * name : {"small", "equal"}) {
        ReferenceModel m;
        std::string why;
        ASSERT_TRUE(m.open(name, why)) << why;
        const std::vector<float> & audio = m.values["audio"];
        // 320 samples are one 20 ms frame at 16 samples per ms. With whole frames only, finalize
        // has no partial frame to pad, and the stream covers the same audio as the single run.
        ASSERT_EQ(audio.size() % 320, 0u);
        const SingleRun want = single_run(m.session, audio);
        ASSERT_FALSE(want.tokens.empty());
        // One sample, half a frame, a whole frame, and 15 frames plus one sample (15 * 320 + 1 =
        // 4801), where each further cut falls one sample later against the frame grid.
        for (const size_t piece : {size_t{1}, size_t{160}, size_t{320}, size_t{4801}}) {
            SCOPED_TRACE(std::string(name) + " pieces of " + std::to_string(piece));
            ASSERT_EQ(murmex_stream_begin(m.session, nullptr, nullptr), MURMEX_STATUS_OK);
            ASSERT_EQ(feed_in_pieces(m.session, audio, piece), MURMEX_STATUS_OK);
            murmex_stream_update update;
            murmex_stream_update_init(&update);
            ASSERT_EQ(murmex_stream_finalize(m.session, &update), MURMEX_STATUS_OK);
            const auto & session = m.session_of();
            // The stream computes its frames in other windows than the single run, so rounding may
            // differ in the last bits and a small tolerance is left. The tokens below must match
            // exactly.
            EXPECT_LT(max_abs_diff(session.adapted, want.adapted), 1e-5f);
            for (size_t l = 0; l < want.keys.size(); ++l) {
                EXPECT_LT(max_abs_diff(session.cross_k_host[l], want.keys[l]), 1e-5f)
                    << "keys of layer " << l;
                EXPECT_LT(max_abs_diff(session.cross_v_host[l], want.values[l]), 1e-5f)
                    << "values of layer " << l;
            }
            std::vector<int32_t> got;
            for (const auto & token : session.tokens) {
                got.push_back(token.id);
            }
            EXPECT_EQ(got, want.tokens);
            // After finalize no token is open to change, whatever the agreement count had held
            // back until then.
            EXPECT_EQ(session.final_tokens, static_cast<int32_t>(got.size()));
            EXPECT_TRUE(update.is_final);
            EXPECT_EQ(update.buffered_ms, 0);
            EXPECT_EQ(update.input_received_ms, static_cast<int64_t>(audio.size()) / 16);
            // Only the samples the next window needs stay.
            EXPECT_LE(session.pcm.size(), audio.size());
            // Ends this stream, so the next piece size begins an empty one on the same session.
            murmex_stream_reset(m.session);
        }
    }
}

// Each case goes through the parameter check alone and through begin, and both must give the same
// status. A refused record therefore shows up before a stream exists as well as when one is
// started.
TEST(MoonshineStreamingStream, ExtensionRecordSizesKindsAndIntervals) {
    Loaded m;
    ASSERT_EQ(m.open(SmallModel{}), MURMEX_STATUS_OK);
    struct Case {
        const char * what;
        bool with_record;
        uint64_t size;
        uint32_t kind;
        int32_t interval_ms;
        murmex_status status;
        int32_t frames;
    };
    // The last column is the decode interval in final frames of 20 ms, rounded up: 100 ms gives 5
    // and 0 gives 1. Leaving the record out and passing -1 both give 12 frames, which is 240 ms.
    // -1 is the lowest value accepted.
    const Case cases[] = {
        {"no record", false, 24, MURMEX_EXT_KIND_MSST, 0, MURMEX_STATUS_OK, 12},
        {"default -1", true, 24, MURMEX_EXT_KIND_MSST, -1, MURMEX_STATUS_OK, 12},
        {"0: every final frame", true, 24, MURMEX_EXT_KIND_MSST, 0, MURMEX_STATUS_OK, 1},
        {"100 ms rounds up", true, 24, MURMEX_EXT_KIND_MSST, 100, MURMEX_STATUS_OK, 5},
        {"-2", true, 24, MURMEX_EXT_KIND_MSST, -2, MURMEX_STATUS_INVALID_ARGUMENT, 0},
        {"16 bytes", true, 16, MURMEX_EXT_KIND_MSST, -1, MURMEX_STATUS_BAD_STRUCT_SIZE, 0},
        {"23 bytes", true, 23, MURMEX_EXT_KIND_MSST, -1, MURMEX_STATUS_BAD_STRUCT_SIZE, 0},
        {"8 bytes", true, 8, MURMEX_EXT_KIND_MSST, -1, MURMEX_STATUS_BAD_STRUCT_SIZE, 0},
        {"another kind", true, 24, MURMEX_EXT_KIND_PKST, -1, MURMEX_STATUS_INVALID_ARGUMENT, 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        murmex_moonshine_streaming_stream_ext ext = interval_record(c.interval_ms);
        // Only the declared size changes. The object behind it stays whole, so the case exercises
        // the size check and not a short buffer.
        ext.struct_size = c.size;
        ext.kind = c.kind;
        const murmex_stream_params params = stream_params(c.with_record ? &ext : nullptr);
        murmex_run_params run;
        murmex_run_params_init(&run);
        EXPECT_EQ(ms::stream_check_params(m.session, run, params), c.status);
        // Clears the stream that an accepted case before this one left open.
        murmex_stream_reset(m.session);
        EXPECT_EQ(murmex_stream_begin(m.session, nullptr, &params), c.status);
        if (c.status == MURMEX_STATUS_OK) {
            EXPECT_EQ(m.session_of().decode_interval, c.frames);
            // Both follow from the windows {4, 2, 3, 0}, a left and a right value per layer with
            // the frame itself counted in: left is (4 - 1) + (3 - 1) = 5, right is (2 - 1) + 0 =
            // 1.
            EXPECT_EQ(m.session_of().left_context, 5);
            EXPECT_EQ(m.session_of().right_context, 1);
        }
    }
    murmex_moonshine_streaming_stream_ext ext;
    // Filled with junk first, so a field that init forgets to set cannot pass as a lucky zero.
    std::memset(&ext, 0xAB, sizeof ext);
    EXPECT_EQ(murmex_moonshine_streaming_stream_ext_init(&ext), &ext);
    // Size and kind are compared with plain numbers, so a change to the record's layout or to the
    // kind constant fails here.
    EXPECT_EQ(ext.struct_size, 24u);
    EXPECT_EQ(ext.kind, 0x5453534Du);
    EXPECT_EQ(ext.min_decode_interval_ms, -1);
    // The OR is zero only if both reserved fields are.
    EXPECT_EQ(ext.reserved0 | ext.reserved1, 0u);
}

// Frames become final once their right context arrived; decode passes follow the interval.
TEST(MoonshineStreamingStream, RightContextAndIntervalDecideWhenFramesAndPassesCome) {
    // decoded is compared with decoded_frames, the number of final frames the last pass covered,
    // so it can jump; it is not a count of passes.
    struct Case {
        const char * what;
        std::vector<int32_t> windows;
        int32_t interval_ms;
        // committed frames and decode passes after each 320-sample feed
        std::vector<int> committed, decoded;
    };
    // With a right context of r, feed i completes frame i but leaves i + 1 - r frames final, and
    // none below that: for r = 2 the third feed (i = 2) gives 1. In the 60 ms case the first pass
    // comes at 3 final frames, and the 2 after it are too few for another.
    const Case cases[] = {
        {"right context 1, a pass per frame", {4, 2, 3, 0}, 0, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
        {"no right context", {4, 1, 3, 0}, 0, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        {"right context 2", {4, 2, 3, 2}, 0, {0, 0, 1, 2, 3}, {0, 0, 1, 2, 3}},
        {"60 ms: a pass every third frame", {4, 1, 3, 0}, 60, {1, 2, 3, 4, 5}, {0, 0, 3, 3, 3}},
    };
    const std::vector<float> audio = stream_noise(320 * 5, 7);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        SmallModel small;
        small.windows = c.windows;
        Loaded m;
        ASSERT_EQ(m.open(small), MURMEX_STATUS_OK);
        const murmex_moonshine_streaming_stream_ext ext = interval_record(c.interval_ms);
        const murmex_stream_params params = stream_params(&ext);
        ASSERT_EQ(murmex_stream_begin(m.session, nullptr, &params), MURMEX_STATUS_OK);
        for (size_t i = 0; i < c.committed.size(); ++i) {
            murmex_stream_update update;
            murmex_stream_update_init(&update);
            ASSERT_EQ(murmex_stream_feed(m.session, audio.data() + 320 * i, 320, &update), MURMEX_STATUS_OK);
            EXPECT_EQ(m.session_of().committed_frames, c.committed[i]) << "feed " << i;
            EXPECT_EQ(m.session_of().decoded_frames, c.decoded[i]) << "feed " << i;
            EXPECT_EQ(update.audio_committed_ms, 20 * c.committed[i]);
            // Received less committed time: after the third feed with a right context of 2 that is
            // 60 - 20 = 40 ms.
            EXPECT_EQ(update.buffered_ms, 20 * static_cast<int64_t>(i + 1) - 20 * c.committed[i]);
        }
        murmex_stream_update update;
        murmex_stream_update_init(&update);
        ASSERT_EQ(murmex_stream_finalize(m.session, &update), MURMEX_STATUS_OK);
        // No more audio can come, so finalize stops waiting for right context. It also runs the
        // pass the interval held back: in the 60 ms case decoded_frames goes from 3 to 5.
        EXPECT_EQ(m.session_of().committed_frames, 5) << "finalize makes every frame final";
        EXPECT_EQ(m.session_of().decoded_frames, 5);
        EXPECT_EQ(update.audio_committed_ms, 100);
        EXPECT_EQ(update.buffered_ms, 0);
    }
}

// A feed that completes no frame changes nothing; one-sample pieces count time from the sample total.
TEST(MoonshineStreamingStream, UpdateFieldsFollowTheSampleCount) {
    Loaded m;
    ASSERT_EQ(m.open(SmallModel{}), MURMEX_STATUS_OK);
    ASSERT_EQ(murmex_stream_begin(m.session, nullptr, nullptr), MURMEX_STATUS_OK);
    const std::vector<float> audio = stream_noise(640, 3);
    murmex_stream_update update;
    // Stops one sample short of the second frame. With a right context of 1, frame 0 cannot be
    // final before frame 1 is complete.
    for (int i = 0; i < 639; ++i) {
        murmex_stream_update_init(&update);
        ASSERT_EQ(murmex_stream_feed(m.session, &audio[static_cast<size_t>(i)], 1, &update),
                  MURMEX_STATUS_OK);
        EXPECT_FALSE(update.result_changed);
        EXPECT_EQ(update.revision, 0);
        // Integer division of the running total: 15 samples give 0, 16 give 1 and 639 give 39.
        // Rounding each one-sample piece by itself would stay at 0.
        EXPECT_EQ(update.input_received_ms, (i + 1) / 16) << "sample " << i;
        EXPECT_GE(update.buffered_ms, 0) << "sample " << i;
    }
    EXPECT_EQ(m.session_of().committed_frames, 0);
    murmex_stream_update_init(&update);
    // Sample 640 completes frame 1, which makes frame 0 final.
    ASSERT_EQ(murmex_stream_feed(m.session, &audio[639], 1, &update), MURMEX_STATUS_OK);
    EXPECT_EQ(m.session_of().committed_frames, 1);
    EXPECT_EQ(update.input_received_ms, 40);
    EXPECT_EQ(update.audio_committed_ms, 20);
    // 40 ms received less 20 ms committed: frame 1 still waits for its own right context.
    EXPECT_EQ(update.buffered_ms, 20);
}

TEST(MoonshineStreamingStream, FinalizeWithoutAFinalFrameDecodesNothing) {
    for (const int samples : {0, 100}) {
        SCOPED_TRACE(samples);
        Loaded m;
        ASSERT_EQ(m.open(SmallModel{}), MURMEX_STATUS_OK);
        ASSERT_EQ(murmex_stream_begin(m.session, nullptr, nullptr), MURMEX_STATUS_OK);
        // At least one sample is made, so the vector has storage even in the case that feeds
        // nothing.
        const std::vector<float> audio = stream_noise(static_cast<size_t>(std::max(samples, 1)), 5);
        if (samples > 0) {
            ASSERT_EQ(murmex_stream_feed(m.session, audio.data(), samples, nullptr), MURMEX_STATUS_OK);
        }
        // The family's own answer: the core reports any revision step as a change.
        murmex_stream_update update;
        murmex_stream_update_init(&update);
        ASSERT_EQ(ms::stream_finalize(m.session, &update), MURMEX_STATUS_OK);
        EXPECT_FALSE(update.result_changed);
        // The revision rises although the text did not change, so a caller must read
        // result_changed to learn about the text.
        EXPECT_EQ(update.revision, 1);
        EXPECT_EQ(update.buffered_ms, 0);
        EXPECT_EQ(update.input_received_ms, samples / 16);
        // 100 samples give 100 / 16 = 6 ms, reported as committed though no frame exists: finalize
        // counts all input as dealt with, which is why nothing is left as buffered.
        EXPECT_EQ(update.audio_committed_ms, samples / 16);
        EXPECT_EQ(m.session_of().committed_frames, 0);
        // An input frame is 80 samples here, so 100 are padded to 160. That is half of the 320 an
        // encoder frame needs, hence no final frame.
        EXPECT_EQ(m.session_of().pcm.size(), samples > 0 ? 160u : 0u) << "padded to whole input frames";
        EXPECT_EQ(murmex_n_tokens(m.session), 0);
    }
}

TEST(MoonshineStreamingStream, StableTokensAreThePrefixTheLastPassesAgreeOn) {
    struct Case {
        uint32_t agreement;
        std::vector<std::vector<int32_t>> passes;
        std::vector<int32_t> stable;
    };
    // With 3, the third pass has {5,6,7}, {5,6,8} and {5,6,8,9} to compare and gets the prefix 5,
    // 6; the fourth drops the oldest and gets 5, 6, 8. The case with 0 also stays at zero until
    // its third pass. With 2, the last pass {4} shares nothing with {1,2,3}, so this count can
    // fall back to 0.
    const Case cases[] = {
        {1, {{5, 6}, {7}, {7, 8, 9}}, {2, 1, 3}},
        {3, {{5, 6, 7}, {5, 6, 8}, {5, 6, 8, 9}, {5, 6, 8, 9}}, {0, 0, 2, 3}},
        {0, {{5, 6, 7}, {5, 6, 7}, {5}}, {0, 0, 1}},
        {2, {{1, 2}, {1, 2, 3}, {1, 2, 3}, {4}}, {0, 2, 3, 0}},
    };
    Loaded m;
    ASSERT_EQ(m.open(SmallModel{}), MURMEX_STATUS_OK);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.agreement);
        const murmex_stream_params params = stream_params(nullptr, c.agreement);
        // The session keeps the earlier passes, so each case needs a new stream. Otherwise {5, 6,
        // 7} in the third case would be compared with {5, 6, 8, 9} of the second and give 2
        // instead of 0.
        murmex_stream_reset(m.session);
        ASSERT_EQ(murmex_stream_begin(m.session, nullptr, &params), MURMEX_STATUS_OK);
        for (size_t i = 0; i < c.passes.size(); ++i) {
            // Each call also records the pass it is given, so it must be called once per pass and
            // in order.
            EXPECT_EQ(ms::stable_token_count(m.session_of(), c.passes[i]), c.stable[i]) << "pass " << i;
        }
    }
}

// Agreement 1 commits each pass's tokens; with 3 nothing is committed before the third pass.
TEST(MoonshineStreamingStream, CommittedTokensFollowTheAgreementCount) {
    const std::vector<float> audio = stream_noise(320 * 6, 11);
    for (const uint32_t agreement : {1u, 3u}) {
        SCOPED_TRACE(agreement);
        SmallModel small;
        // No right context, and below an interval of 0: each 320-sample feed makes one frame final
        // and runs one pass, so the loop index is the pass number.
        small.windows = {4, 1, 3, 0};
        Loaded m;
        ASSERT_EQ(m.open(small), MURMEX_STATUS_OK);
        const murmex_moonshine_streaming_stream_ext ext = interval_record(0);
        const murmex_stream_params params = stream_params(&ext, agreement);
        ASSERT_EQ(murmex_stream_begin(m.session, nullptr, &params), MURMEX_STATUS_OK);
        int32_t longest = 0;
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(murmex_stream_feed(m.session, audio.data() + 320 * i, 320, nullptr), MURMEX_STATUS_OK);
            const auto & session = m.session_of();
            // A later pass may give fewer tokens than an earlier one. If passes give 4 and then 2
            // tokens, final_tokens has to stay at 4.
            longest = std::max(longest, static_cast<int32_t>(session.tokens.size()));
            if (agreement == 1) {
                EXPECT_EQ(session.final_tokens, longest)
                    << "every pass commits all, and the count never falls";
            } else if (i < 2) {
                // From the third pass on nothing is checked for agreement 3, since how far the
                // passes agree depends on the random weights.
                EXPECT_EQ(session.final_tokens, 0) << "pass " << i;
            }
        }
        ASSERT_EQ(murmex_stream_finalize(m.session, nullptr), MURMEX_STATUS_OK);
        // At the end the count must equal the tokens present, even if an earlier pass had
        // committed more.
        EXPECT_EQ(m.session_of().final_tokens, murmex_n_tokens(m.session));
    }
}

TEST(MoonshineStreamingStream, RevisionCountsTextChanges) {
    SmallModel small;
    small.windows = {4, 1, 3, 0};
    Loaded m;
    ASSERT_EQ(m.open(small), MURMEX_STATUS_OK);
    const murmex_moonshine_streaming_stream_ext ext = interval_record(0);
    const murmex_stream_params params = stream_params(&ext);
    ASSERT_EQ(murmex_stream_begin(m.session, nullptr, &params), MURMEX_STATUS_OK);
    const std::vector<float> audio = stream_noise(320 * 8, 13);
    int32_t revision = 0;
    // Starts empty, so the first pass that yields text counts as a change.
    std::string text;
    for (int i = 0; i < 8; ++i) {
        murmex_stream_update update;
        murmex_stream_update_init(&update);
        ASSERT_EQ(murmex_stream_feed(m.session, audio.data() + 320 * i, 320, &update), MURMEX_STATUS_OK);
        // Copied into a string, so the next feed cannot alter the text it is compared with.
        const std::string now = murmex_full_text(m.session);
        // A feed whose pass repeats the same text must report no change and keep the revision; a
        // new text raises it by exactly 1.
        EXPECT_EQ(update.result_changed != 0, now != text) << "feed " << i;
        EXPECT_EQ(update.revision, revision + (now != text ? 1 : 0)) << "feed " << i;
        revision = update.revision;
        text = now;
    }
    murmex_stream_update update;
    murmex_stream_update_init(&update);
    ASSERT_EQ(murmex_stream_finalize(m.session, &update), MURMEX_STATUS_OK);
    EXPECT_GT(update.revision, revision) << "finalize always counts";
}

// Frame P has no position row: the feed or finalize that would make it final fails and keeps the text.
TEST(MoonshineStreamingStream, AStreamEndsAtThePositionTable) {
    SmallModel small;
    // Rows 0 to 7 exist, so the stream can hold eight final frames and frame 8 is the first
    // without a row.
    small.max_positions = 8;
    const std::vector<float> audio = stream_noise(320 * 10, 17);
    // In the finalize case the audio is one sample short (2879), so frame 8 is incomplete and only
    // 7 frames are final. Finalize then pads that frame and needs no right context, which would
    // make 9 frames final and exceed the 8 rows.
    for (const bool at_finalize : {false, true}) {
        SCOPED_TRACE(at_finalize ? "finalize" : "feed");
        Loaded m;
        ASSERT_EQ(m.open(small), MURMEX_STATUS_OK);
        const murmex_moonshine_streaming_stream_ext ext = interval_record(0);
        const murmex_stream_params params = stream_params(&ext);
        ASSERT_EQ(murmex_stream_begin(m.session, nullptr, &params), MURMEX_STATUS_OK);
        // Eight frames and one more for the right context: frame 7 is final after 9 frames of audio.
        ASSERT_EQ(murmex_stream_feed(m.session, audio.data(), 320 * 9 - (at_finalize ? 1 : 0), nullptr),
                  MURMEX_STATUS_OK);
        const std::string text = murmex_full_text(m.session);
        const int32_t committed = m.session_of().committed_frames;
        EXPECT_EQ(committed, at_finalize ? 7 : 8);
        murmex_stream_update update;
        murmex_stream_update_init(&update);
        // The feed case sends the first 320 samples again: only their number matters, as they
        // complete the frame that makes frame 8 final.
        const murmex_status status = at_finalize ? murmex_stream_finalize(m.session, &update)
                                                 : murmex_stream_feed(m.session, audio.data(), 320, &update);
        EXPECT_EQ(status, MURMEX_STATUS_INPUT_TOO_LONG);
        EXPECT_EQ(murmex_stream_get_state(m.session), MURMEX_STREAM_FAILED);
        EXPECT_EQ(murmex_full_text(m.session), text);
        // A count that had moved before the failure would disagree with the text that was kept.
        EXPECT_EQ(m.session_of().committed_frames, committed);
    }
}

TEST(MoonshineStreamingStream, AbortStopsAFeed) {
    Loaded m;
    ASSERT_EQ(m.open(SmallModel{}), MURMEX_STATUS_OK);
    ASSERT_EQ(murmex_stream_begin(m.session, nullptr, nullptr), MURMEX_STATUS_OK);
    // Set after begin, so it can act only on the feed. It asks for a stop each time it is called.
    m.session_of().abort_callback = [](void *) { return 1; };
    // Two frames make frame 0 final, so the feed has encoder work that can be stopped.
    const std::vector<float> audio = stream_noise(640, 19);
    EXPECT_EQ(murmex_stream_feed(m.session, audio.data(), 640, nullptr), MURMEX_STATUS_ABORTED);
    EXPECT_EQ(m.session_of().aborted, 1);
    // An aborted feed leaves the stream failed, just as one that runs out of positions does.
    EXPECT_EQ(murmex_stream_get_state(m.session), MURMEX_STREAM_FAILED);
}

} // namespace
} // namespace moonshine_streaming_test
