// Streams through the core's stream driver: 100 ms feeds and finalize against the reference's tokens
// (at delay 30 the offline ones, at delay 6 with a 48-token decoder window the windowed ones, a 40 s clip
// across the encoder-cache shift), the "VRST" record's checks, the processing interval, the delay's
// silence, finalize without audio and the one truncation warning.

#include "log_capture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vr_test {
namespace {

using murmex_test::LogCapture;

// In samples at 16 kHz, so the 48000-sample short clip makes exactly 30 feeds.
constexpr int piece = 1600; // 100 ms

// Initialises the record first, so that its kind and size are valid, and then overwrites the two
// settings. Tests that need a malformed record change one more field of the result.
murmex_voxtral_realtime_stream_ext record(int32_t delay, int32_t interval) {
    murmex_voxtral_realtime_stream_ext ext;
    murmex_voxtral_realtime_stream_ext_init(&ext);
    ext.num_delay_tokens = delay;
    ext.min_decode_interval_ms = interval;
    return ext;
}

// Starts a stream with default run parameters. A null `ext` leaves delay and interval to the
// library's defaults.
murmex_status begin(const Session & s, const void * ext) {
    murmex_stream_params sp;
    murmex_stream_params_init(&sp);
    sp.ext = ext;
    return murmex_stream_begin(s.get(), nullptr, &sp);
}

// Feeds `clip` in 100 ms pieces, calling `after` after every feed, then finalizes.
murmex_status stream(const Session & s, const std::vector<float> & clip,
                     const std::function<void(const murmex_stream_update &)> & after = {}) {
    murmex_stream_update update;
    for (size_t at = 0; at < clip.size(); at += piece) {
        // Initialised again before each feed, so the callback never sees values left from the
        // previous one.
        murmex_stream_update_init(&update);
        // The last piece may be shorter: 2000 samples are fed as 1600 and 400.
        const int n = static_cast<int>(std::min<size_t>(piece, clip.size() - at));
        // A failed feed ends the stream at once with its own status, and finalize is not called.
        if (const murmex_status st = murmex_stream_feed(s.get(), clip.data() + at, n, &update); st != MURMEX_STATUS_OK) {
            return st;
        }
        if (after) {
            after(update);
        }
    }
    murmex_stream_update_init(&update);
    return murmex_stream_finalize(s.get(), &update);
}

std::string windowed_model() {
    // Static, so the edited file is written on the first call and later calls reuse its path.
    static const std::string path = edited_model("w48", {[](gguf_context * g) {
                                                             gguf_set_val_u32(g, "stt.voxtral_realtime.decoder.sliding_window", 48);
                                                         },
                                                         {}, {}, {}});
    return path;
}

// One stream to run: the model, delay and clip to use, and the reference list its tokens must
// equal.
struct StreamCase {
    const char * name;
    // Selects the model copy whose decoder window is cut to 48 tokens.
    bool windowed;
    int32_t delay;
    bool long_clip;
    // Name of the token list in the reference file.
    const char * expected;
};

TEST(VoxtralRealtimeStream, FeedsAndFinalizeGiveTheReferenceTokens) {
    ASSERT_TRUE(reference().ok());
    const StreamCase cases[] = {
        {"3 s at delay 30: the offline tokens", false, 30, false, "tokens.short.30"},
        {"3 s at delay 6, decoder window 48", true, 6, false, "tokens.short.6.w48"},
        {"40 s at delay 30, across the encoder-cache shift", false, 30, true, "tokens.long.30"},
    };
    for (const StreamCase & c : cases) {
        SCOPED_TRACE(c.name);
        Model m = load(c.windowed ? windowed_model() : model_path());
        ASSERT_NE(m, nullptr);
        Session s = open_session(m.get());
        ASSERT_NE(s, nullptr);
        // The interval of -1 is an accepted value, unlike -2, which begin refuses.
        const murmex_voxtral_realtime_stream_ext ext = record(c.delay, -1);
        ASSERT_EQ(begin(s, &ext), MURMEX_STATUS_OK);
        const std::vector<float> & clip = c.long_clip ? long_clip() : short_clip();
        // The peak is sampled after the feeds, as a look at the end alone would miss audio that
        // piled up in between.
        size_t most_retained = 0;
        int64_t received_ms = 0;
        ASSERT_EQ(stream(s, clip,
                         [&](const murmex_stream_update & u) {
                             most_retained = std::max(most_retained, inner(s).pending_pcm.size());
                             // Holds the value of the last feed, because the callback does not run
                             // for finalize. By then all audio is in: 48000 samples / 16 give 3000
                             // ms, 640000 give 40000 ms.
                             received_ms = u.input_received_ms;
                         }),
                  MURMEX_STATUS_OK);
        const std::vector<int32_t> expected = expected_tokens(c.expected, inner(m).special.eos_id);
        // Read after finalize, so the tokens of the closing audio are included.
        EXPECT_EQ(inner(s).generated, expected);
        EXPECT_EQ(inner(s).text, vr::tokens_to_text(inner(m), expected));
        EXPECT_EQ(received_ms, static_cast<int64_t>(clip.size()) / 16);
        if (c.long_clip) {
            // A base above zero proves that the encoder cache really shifted; otherwise matching
            // tokens would say nothing about the shift.
            EXPECT_GT(inner(s).enc_base, 0);
            // Memory stays bounded: what the last call processed and the audio since, about two intervals.
            EXPECT_LT(most_retained, size_t{2 * 16000 + 2000});
        }
    }
}

TEST(VoxtralRealtimeStream, RecordChecks) {
    Model m = load(model_path());
    ASSERT_NE(m, nullptr);
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    // A delay of 0 or 16 is refused while 1, 30 and -1 pass. The last case has a delay that is
    // valid elsewhere in these tests, so it is the interval of -2 that is refused.
    const struct {
        int32_t delay;
        int32_t interval;
        murmex_status expected;
    } cases[] = {{16, -1, MURMEX_STATUS_INVALID_ARGUMENT}, {0, -1, MURMEX_STATUS_INVALID_ARGUMENT},
                 {30, -1, MURMEX_STATUS_OK},               {-1, -1, MURMEX_STATUS_OK},
                 {1, 0, MURMEX_STATUS_OK},                 {15, -2, MURMEX_STATUS_INVALID_ARGUMENT}};
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "delay " << c.delay << " interval " << c.interval);
        const murmex_voxtral_realtime_stream_ext ext = record(c.delay, c.interval);
        EXPECT_EQ(begin(s, &ext), c.expected);
        // Runs after refused and accepted records alike, so the next begin finds no active stream.
        murmex_stream_reset(s.get());
    }
    // Both bad records start from delay 6 and interval -1, which begin accepts, so the refusal can
    // come only from the one field changed.
    murmex_voxtral_realtime_stream_ext wrong_tag = record(6, -1);
    wrong_tag.kind = MURMEX_EXT_KIND_PKST;
    EXPECT_EQ(begin(s, &wrong_tag), MURMEX_STATUS_INVALID_ARGUMENT);
    murmex_voxtral_realtime_stream_ext short_record = record(6, -1);
    // A wrong size has a status of its own, distinct from the one for a wrong tag or value.
    short_record.struct_size = 20;
    EXPECT_EQ(begin(s, &short_record), MURMEX_STATUS_BAD_STRUCT_SIZE);

    // Follows two refused begins without a reset between them, so it also shows that a refusal
    // leaves the session usable.
    ASSERT_EQ(begin(s, nullptr), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(s).num_delay_tokens, inner(m).hparams.default_num_delay_tokens);
    EXPECT_EQ(inner(s).min_decode_interval_ms, 1000);
    murmex_stream_reset(s.get());
    // After a reset the delay is back at -1, no longer the one of the ended stream.
    EXPECT_EQ(inner(s).num_delay_tokens, -1);

    // The kind is accepted only in the stream slot: the same tag is refused for a run, and another
    // tag is refused for a stream.
    EXPECT_EQ(vr::accepts_ext_kind(m.get(), MURMEX_EXT_STREAM, MURMEX_EXT_KIND_VRST), 1);
    EXPECT_EQ(vr::accepts_ext_kind(m.get(), MURMEX_EXT_RUN, MURMEX_EXT_KIND_VRST), 0);
    EXPECT_EQ(vr::accepts_ext_kind(m.get(), MURMEX_EXT_STREAM, MURMEX_EXT_KIND_MSST), 0);
}

// A rolling cache of 1536 positions holds a 512-frame chunk beside at most 1024 of window.
TEST(VoxtralRealtimeStream, EncoderWindowTheCacheCannotHoldIsRefused) {
    // One frame over the limit: a window of 1025 and a chunk of 512 need 1537 positions.
    const std::string path = edited_model("enc_window", {[](gguf_context * g) {
                                                            gguf_set_val_u32(g, "stt.voxtral_realtime.encoder.sliding_window", 1025);
                                                        },
                                                        {}, {}, {}});
    Model m = load(path);
    ASSERT_NE(m, nullptr);
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    LogCapture log;
    // The model loads and a session opens with this window; only starting a stream is refused, and
    // the log names the value.
    EXPECT_EQ(begin(s, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("encoder sliding_window 1025"));
}

// The default interval of 1000 ms spans ten feeds of 100 ms, so 30 feeds are processed at the
// 10th, 20th and 30th.
TEST(VoxtralRealtimeStream, DefaultIntervalProcessesEveryTenthFeed) {
    Model m = load(model_path());
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(begin(s, nullptr), MURMEX_STATUS_OK);
    std::vector<int> processed;
    int feed = 0;
    int32_t consumed = 0;
    const std::vector<float> & clip = short_clip();
    for (size_t at = 0; at < clip.size(); at += piece) {
        // A full piece can be passed without a bounds check because 48000 is a multiple of 1600.
        // The null update shows that the caller may leave it out.
        ASSERT_EQ(murmex_stream_feed(s.get(), clip.data() + at, piece, nullptr), MURMEX_STATUS_OK);
        ++feed;
        // mel_consumed moves when a feed is processed and stays put when the audio is merely
        // stored, which makes it the sign to watch.
        if (inner(s).mel_consumed != consumed) {
            processed.push_back(feed);
            consumed = inner(s).mel_consumed;
        }
    }
    EXPECT_EQ(processed, (std::vector<int>{10, 20, 30}));
}

TEST(VoxtralRealtimeStream, NothingComesBeforeTheDelayAndFinalizeWithoutAudioPadsSilence) {
    Model m = load(model_path());
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    // With an interval of 0 there is no minimum wait between decodes, so the callback can see
    // token counts that steps of one second would jump over.
    const murmex_voxtral_realtime_stream_ext every_feed = record(15, 0);
    ASSERT_EQ(begin(s, &every_feed), MURMEX_STATUS_OK);
    bool spoke = false;
    ASSERT_EQ(stream(s, short_clip(),
                     [&](const murmex_stream_update &) {
                         // At delay 15 nothing may be generated while fewer than 48 audio tokens
                         // exist.
                         if (inner(s).n_audio_tokens < 48) {
                             EXPECT_TRUE(inner(s).generated.empty()) << inner(s).n_audio_tokens;
                         } else {
                             // Remembers whether tokens appeared during the feeds. Without it a
                             // stream that stayed silent until finalize would pass the check
                             // above.
                             spoke = spoke || !inner(s).generated.empty();
                         }
                     }),
              MURMEX_STATUS_OK);
    EXPECT_TRUE(spoke);

    // The session is reused, so the first stream is cleared before the second begins.
    murmex_stream_reset(s.get());
    const murmex_voxtral_realtime_stream_ext delay6 = record(6, -1);
    ASSERT_EQ(begin(s, &delay6), MURMEX_STATUS_OK);
    murmex_stream_update update;
    murmex_stream_update_init(&update);
    ASSERT_EQ(murmex_stream_finalize(s.get(), &update), MURMEX_STATUS_OK);
    // No sample was fed, so all 49 tokens come from the padding that surrounds a clip.
    EXPECT_EQ(inner(s).n_audio_tokens, 32 + 6 + 11);
    EXPECT_EQ(inner(s).final_token_limit, 32 + 6 + 11);
    // Silence alone still carries the stream through its prefill.
    EXPECT_TRUE(inner(s).prefilled);
    EXPECT_EQ(update.is_final, 1);
}

// The clip adds 48000 / 1280 = 37.5 tokens to the 49 of padding at delay 6, about 87 in all, so a
// cap of 80 is reached before the audio ends.
TEST(VoxtralRealtimeStream, TheContextCapWarnsOnceAndStops) {
    const std::string path = edited_model("cap80", {[](gguf_context * g) {
                                                       gguf_set_val_u32(g, "stt.voxtral_realtime.decoder.max_position_embeddings", 80);
                                                   },
                                                   {}, {}, {}});
    Model m = load(path);
    ASSERT_NE(m, nullptr);
    Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    const murmex_voxtral_realtime_stream_ext ext = record(6, 0);
    ASSERT_EQ(begin(s, &ext), MURMEX_STATUS_OK);
    LogCapture log;
    // Reaching the cap is not an error: the remaining feeds and finalize still succeed.
    ASSERT_EQ(stream(s, short_clip()), MURMEX_STATUS_OK);
    // With an interval of 0 decoding may be attempted many times after the cap is hit, yet the
    // warning must appear once.
    EXPECT_EQ(log.count_containing("output truncated at the 80-token context cap"), 1);
    // The position stops exactly at the cap, neither short of it nor past it.
    EXPECT_EQ(inner(s).cur_pos, 80);
}

} // namespace
} // namespace vr_test
