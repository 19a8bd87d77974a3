// Stream slots on tiny written fixtures: the extension records and their checks, what cannot stream,
// the chunk geometry and graph reuse, feeds and finalize, buffered windows and the stream result.
#include "../child_process.h"
#include "stream_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

namespace {

using namespace parakeet_test;
using test_support::GgufWriter;

// Prefix shared by the GGUF keys that the fixtures below override.
const std::string p = "stt.parakeet.";

// An RNN-T model with chunked attention. Its default context is 4 encoder frames left and 1 right,
// which is where the geometry numbers in the tests below come from.
FixtureOptions cache_aware_fixture() {
    FixtureOptions o;
    o.head = "rnnt";
    o.style = "chunked_limited";
    return o;
}

// Each menu lists the values allowed for one part of the (L, C, R) window, in encoder frames. A
// failed load is only recorded by the EXPECT, because ASSERT cannot be used in a function that
// returns a value, so callers can still receive a null model.
ModelPtr buffered_fixture(std::vector<int32_t> left, std::vector<int32_t> chunk, std::vector<int32_t> right,
                          const std::string & head = "rnnt") {
    FixtureOptions o;
    o.head = head;
    o.style = "chunked_limited_with_rc";
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(o, status, [&](GgufWriter & w) {
        w.set_array(p + "encoder.att_chunk_left_choices", left);
        w.set_array(p + "encoder.att_chunk_chunk_choices", chunk);
        w.set_array(p + "encoder.att_chunk_right_choices", right);
    });
    EXPECT_EQ(status, MURMEX_STATUS_OK);
    return model;
}

// Lets a test swap menus or contexts after loading, past the checks made at load. The change stays
// on the model, so every later use of the same model sees it.
pk::ModelHParams & hparams_of(const ModelPtr & m) {
    return const_cast<pk::ModelHParams &>(internals(m).hparams);
}

// A sine at 16 kHz plus a weaker term whose phase jumps about, so the frames are not all alike. It
// is deterministic, and the amplitude stays within 0.4.
std::vector<float> tone(size_t n, float freq = 440.0f) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = 0.3f * std::sin(6.2831853f * freq * static_cast<float>(i) / 16000.0f) +
                 0.1f * std::sin(0.37f * static_cast<float>(i * i % 1000));
    }
    return out;
}

murmex_stream_update new_update() {
    murmex_stream_update u;
    murmex_stream_update_init(&u);
    return u;
}

TEST(ParakeetStream, ExtensionRecordsAndTheirKinds) {
    // A null record must be tolerated; a crash here would end the test.
    murmex_parakeet_stream_ext_init(nullptr);
    murmex_parakeet_buffered_stream_ext_init(nullptr);
    murmex_parakeet_stream_ext st;
    // Garbage in every byte first, so a field that init forgets to set shows up instead of passing
    // as zero by luck.
    std::memset(&st, 0xAB, sizeof st);
    EXPECT_EQ(murmex_parakeet_stream_ext_init(&st), &st);
    EXPECT_EQ(st.struct_size, 24u);
    // The kind is compared as bytes in memory, so this pins the byte order of the tag as well as
    // its value.
    EXPECT_EQ(std::memcmp(&st.kind, "PKST", 4), 0);
    EXPECT_EQ(st.att_context_right, -1);
    EXPECT_EQ(st.reserved0 | st.reserved1, 0u);
    murmex_parakeet_buffered_stream_ext bs;
    std::memset(&bs, 0xAB, sizeof bs);
    murmex_parakeet_buffered_stream_ext_init(&bs);
    EXPECT_EQ(bs.struct_size, 32u);
    EXPECT_EQ(std::memcmp(&bs.kind, "PKBS", 4), 0);
    EXPECT_EQ(bs.left_ms, -1);
    EXPECT_EQ(bs.chunk_ms, -1);
    EXPECT_EQ(bs.right_ms, -1);

    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr cache_aware = load_fixture(cache_aware_fixture(), status);
    ModelPtr buffered = buffered_fixture({2}, {1}, {1});
    ModelPtr regular = load_fixture({}, status);
    ASSERT_TRUE(cache_aware && buffered && regular);
    // Each streaming model takes only the record of its own mode. A model with regular attention
    // takes no cache-aware record, and a null model answers 0 rather than failing.
    const struct {
        const murmex_model * model;
        int slot;
        uint32_t kind;
        int accepted;
    } cases[] = {
        {cache_aware.get(), MURMEX_EXT_STREAM, MURMEX_EXT_KIND_PKST, 1},
        {cache_aware.get(), MURMEX_EXT_STREAM, MURMEX_EXT_KIND_PKBS, 0},
        {buffered.get(), MURMEX_EXT_STREAM, MURMEX_EXT_KIND_PKBS, 1},
        {buffered.get(), MURMEX_EXT_STREAM, MURMEX_EXT_KIND_PKST, 0},
        {regular.get(), MURMEX_EXT_STREAM, MURMEX_EXT_KIND_PKST, 0},
        {nullptr, MURMEX_EXT_STREAM, MURMEX_EXT_KIND_PKST, 0},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(murmex_model_accepts_ext_kind(c.model, c.slot, c.kind), c.accepted);
    }
    // The kinds are the right ones for these models here, so only the slot can be the reason for
    // the 0.
    for (const int slot : {MURMEX_EXT_RUN, MURMEX_EXT_DIARIZE}) {
        EXPECT_EQ(murmex_model_accepts_ext_kind(cache_aware.get(), slot, MURMEX_EXT_KIND_PKST), 0);
        EXPECT_EQ(murmex_model_accepts_ext_kind(buffered.get(), slot, MURMEX_EXT_KIND_PKBS), 0);
    }
}

TEST(ParakeetStream, ContextChoicesAgainstTheMenus) {
    ModelPtr model = buffered_fixture({70}, {1, 2, 13}, {0, 13});
    ASSERT_NE(model, nullptr);
    const auto & m = internals(model);
    murmex_stream_params sp;
    murmex_stream_params_init(&sp);
    int32_t l = 0, c = 0, r = 0;
    // No record is attached yet, so all three values come from the model's menus. With C = 1,2,13
    // and R = 0,13 the default is the last and largest entry of each.
    EXPECT_EQ(pk::check_buffered_config(m, sp, l, c, r), MURMEX_STATUS_OK);
    EXPECT_EQ(std::make_tuple(l, c, r), std::make_tuple(70, 13, 13));

    // Milliseconds are turned into frames of 80 ms and then looked up in the menus: 160 ms is 2
    // frames, which C allows, while 40 ms is no whole frame. A left of 0 passes the first check
    // and fails only where the menu lacks it. The last message shows (0, 13, 13), so the -1 fields
    // are filled with defaults before the lookup.
    const struct {
        std::vector<int32_t> left;
        int32_t ms[3];
        murmex_status status;
        const char * message; // empty: no message at all
        int32_t frames[3];
    } cases[] = {
        {{70}, {-1, -1, -1}, MURMEX_STATUS_OK, "", {70, 13, 13}},
        {{70}, {40, -1, -1}, MURMEX_STATUS_INVALID_ARGUMENT,
         "requested (L, C, R)_ms = (40, -1, -1) is invalid. Use -1 on any field to select the model default; "
         "otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame.",
         {}},
        {{70}, {-2, -1, -1}, MURMEX_STATUS_INVALID_ARGUMENT, "(L, C, R)_ms = (-2, -1, -1) is invalid", {}},
        {{0, 70}, {0, 160, 0}, MURMEX_STATUS_OK, "", {0, 2, 0}},
        {{70}, {0, -1, -1}, MURMEX_STATUS_INVALID_ARGUMENT,
         "requested (L, C, R) = (0, 13, 13) encoder frames not in model menu. Allowed L=70, C=1,2,13, R=0,13,", {}},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.message);
        // The model is shared by all cases, so each one sets the left menu it needs, and the last
        // one leaves {70} behind.
        hparams_of(model).att_chunk_left_choices = k.left;
        murmex_parakeet_buffered_stream_ext ext;
        murmex_parakeet_buffered_stream_ext_init(&ext);
        ext.left_ms = k.ms[0];
        ext.chunk_ms = k.ms[1];
        ext.right_ms = k.ms[2];
        sp.ext = &ext;
        // Created anew for each case, so a message from an earlier case cannot satisfy this one.
        murmex_test::LogCapture log;
        EXPECT_EQ(pk::check_buffered_config(m, sp, l, c, r), k.status);
        if (k.status == MURMEX_STATUS_OK) {
            EXPECT_EQ(std::make_tuple(l, c, r), std::make_tuple(k.frames[0], k.frames[1], k.frames[2]));
        } else {
            EXPECT_TRUE(log.contains(k.message));
        }
    }
    {
        // A chunk of 0 passes the millisecond check and is refused without a message.
        hparams_of(model).att_chunk_chunk_choices = {0, 13};
        murmex_parakeet_buffered_stream_ext ext;
        murmex_parakeet_buffered_stream_ext_init(&ext);
        // The menu above was given a 0 entry, so it is not the menu lookup that refuses this
        // value.
        ext.chunk_ms = 0;
        sp.ext = &ext;
        murmex_test::LogCapture log;
        EXPECT_EQ(pk::check_buffered_config(m, sp, l, c, r), MURMEX_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.lines.empty());
    }
    {
        murmex_parakeet_buffered_stream_ext ext;
        murmex_parakeet_buffered_stream_ext_init(&ext);
        sp.ext = &ext;
        // Four bytes short of the real record. The size has its own status, distinct from that of
        // a bad value.
        ext.struct_size = 20;
        EXPECT_EQ(pk::check_buffered_config(m, sp, l, c, r), MURMEX_STATUS_BAD_STRUCT_SIZE);
        // The size is put right again so that the call gets as far as the kind, which here belongs
        // to the cache-aware record.
        ext.struct_size = 32;
        ext.kind = MURMEX_EXT_KIND_PKST;
        EXPECT_EQ(pk::check_buffered_config(m, sp, l, c, r), MURMEX_STATUS_INVALID_ARGUMENT);
    }

    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr cache_aware = load_fixture(cache_aware_fixture(), status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    // The menu holds (left, right) pairs, and a request names only the right side: 6 selects {70,
    // 6} and so brings its left context along. The model's default pair {4, 1} is not in this
    // menu, which shows that -1 takes the default without a lookup.
    hparams_of(cache_aware).att_context_size_choices = {{70, 13}, {70, 6}};
    const struct {
        int32_t right;
        murmex_status status;
        const char * message;
        std::pair<int32_t, int32_t> context;
    } rights[] = {
        {13, MURMEX_STATUS_OK, "", {70, 13}},
        {6, MURMEX_STATUS_OK, "", {70, 6}},
        {-1, MURMEX_STATUS_OK, "", {4, 1}}, // the model's own defaults
        {-2, MURMEX_STATUS_INVALID_ARGUMENT,
         "att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the model's "
         "training menu",
         {}},
        {5, MURMEX_STATUS_INVALID_ARGUMENT,
         "requested att_context_right=5 not in model's training menu; available: 13 6 ", {}},
    };
    for (const auto & k : rights) {
        SCOPED_TRACE(k.right);
        murmex_parakeet_stream_ext ext;
        murmex_parakeet_stream_ext_init(&ext);
        ext.att_context_right = k.right;
        sp.ext = &ext;
        murmex_test::LogCapture log;
        // Both outputs start at 0, a pair no successful case expects, so a call that returned OK
        // without writing them would fail.
        int32_t left = 0, right = 0;
        EXPECT_EQ(pk::check_att_context_right(internals(cache_aware), sp, left, right), k.status);
        if (k.status == MURMEX_STATUS_OK) {
            EXPECT_EQ(std::make_pair(left, right), k.context);
        } else {
            EXPECT_TRUE(log.contains(k.message));
        }
    }
}

// Refusals come at three stages: at load, when a stream begins, and when the geometry is worked
// out. The status tells them apart, and the captured log shows that the intended check was the one
// that fired.
TEST(ParakeetStream, WhatCannotStreamIsRefusedBeforeAnyAudio) {
    murmex_status status = MURMEX_STATUS_OK;
    for (const char * head : {"tdt", "ctc"}) {
        SCOPED_TRACE(head);
        FixtureOptions o = cache_aware_fixture();
        // The attention style still allows chunks, so the head alone makes the model unable to
        // stream.
        o.head = head;
        ModelPtr model = load_fixture(o, status);
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        EXPECT_EQ(internals(model).capabilities.supports_streaming, 0);
        SessionPtr s = new_session(model);
        EXPECT_EQ(begin_cache_aware(s, -1), MURMEX_STATUS_NOT_IMPLEMENTED);
        // A refused begin must leave the session idle, not failed or half started.
        EXPECT_EQ(murmex_stream_get_state(s.get()), MURMEX_STREAM_IDLE);
        {
            murmex_test::LogCapture log;
            murmex_stream_params sp;
            murmex_stream_params_init(&sp);
            // Called directly as well, to check the refusal and its message apart from the begin
            // call.
            EXPECT_EQ(pk::stream_check_params(s.get(), murmex_run_params{}, sp), MURMEX_STATUS_NOT_IMPLEMENTED);
            EXPECT_TRUE(log.contains("streaming decodes with an RNN-T head"));
        }
        // The buffered mode decodes with the same kind of head, so it has the same restriction.
        ModelPtr buffered = buffered_fixture({2}, {1}, {1}, head);
        SessionPtr bs = new_session(buffered);
        EXPECT_EQ(begin_stream(bs, nullptr), MURMEX_STATUS_NOT_IMPLEMENTED);
    }
    // Chunked attention without a right context makes chunks of no frames: such a file is refused at
    // load, whatever it declares, and the stream geometry refuses the pair too.
    {
        murmex_test::LogCapture log;
        ModelPtr no_right = load_fixture(cache_aware_fixture(), status, [](GgufWriter & w) {
            w.set_i32(p + "encoder.att_context_right", -1);
            const int32_t v[] = {4, -1};
            w.set_array(p + "encoder.att_context_size_choices", v);
            // The file claims to stream, yet the claim does not override the check on its context.
            w.set_bool("stt.capability.streaming", true);
        });
        EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(no_right, nullptr);
        EXPECT_TRUE(log.contains("chunked_limited needs att_context_right >= 0"));
    }
    ModelPtr cache_aware = load_fixture(cache_aware_fixture(), status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    {
        murmex_test::LogCapture log;
        pk::StreamGeometry geometry;
        // The load refuses such a file, so the pair is handed straight to the geometry function to
        // reach its own check.
        EXPECT_EQ(pk::stream_geometry(internals(cache_aware), 4, -1, geometry), MURMEX_STATUS_NOT_IMPLEMENTED);
        EXPECT_TRUE(log.contains("cannot stream"));
    }
    // Geometry past 32 bits is refused, not wrapped.
    ModelPtr wide = load_fixture(cache_aware_fixture(), status);
    // The default context and the menu are changed together so that they agree. The -1 below then
    // takes the 100000 frames of left context.
    hparams_of(wide).att_context_left = 100000;
    hparams_of(wide).att_context_size_choices = {{100000, 1}};
    SessionPtr ws = new_session(wide);
    {
        murmex_test::LogCapture log;
        EXPECT_EQ(begin_cache_aware(ws, -1), MURMEX_STATUS_NOT_IMPLEMENTED);
        EXPECT_TRUE(log.contains("does not fit a stream"));
    }
    // 2000000 encoder frames of 1280 samples are 2560000000 samples, more than the 2147483647 a
    // signed 32-bit count can hold.
    ModelPtr long_window = buffered_fixture({2000000}, {1}, {1});
    SessionPtr ls = new_session(long_window);
    {
        murmex_test::LogCapture log;
        EXPECT_EQ(begin_stream(ls, nullptr), MURMEX_STATUS_NOT_IMPLEMENTED);
        EXPECT_TRUE(log.contains("does not fit a stream"));
    }
}

// Pins the numbers that follow from the default right context of 1, then the rule that a chunk
// waits for the audio its last mel frames need.
TEST(ParakeetStream, ChunkGeometryAndGraphReuse) {
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(cache_aware_fixture(), status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    SessionPtr session = new_session(model);
    ASSERT_EQ(begin_cache_aware(session, -1), MURMEX_STATUS_OK);
    pk::StreamState & st = parakeet_session(session).stream;
    const pk::StreamGeometry & g = st.geometry;
    // A chunk covers r + 1 = 2 encoder frames of 8 mel frames each, hence 16. Later windows are 9
    // mel frames longer than the shift, 16 + 9 = 25, while the first window has just its own 16.
    EXPECT_EQ(g.first_chunk_frames, 16);
    EXPECT_EQ(g.shift_frames, 16);
    EXPECT_EQ(g.window - g.shift_frames, 9);
    EXPECT_EQ(g.drop, 2);
    EXPECT_EQ(g.window, 25);
    EXPECT_EQ(g.first_window, 16);

    // Under one chunk plus the frontend's look-ahead: no chunk runs.
    const std::vector<float> audio = tone(16000);
    murmex_stream_update u = new_update();
    // 2700 samples hold 16 whole hops of 160 (2560 samples), enough for the chunk by count alone,
    // but not the extra audio the frontend looks ahead to.
    ASSERT_EQ(murmex_stream_feed(session.get(), audio.data(), 2700, &u), MURMEX_STATUS_OK);
    EXPECT_EQ(st.chunk_counter, 0);
    EXPECT_EQ(u.result_changed, 0);
    // 2700 samples are 168.75 ms, and the fraction is cut off.
    EXPECT_EQ(u.input_received_ms, 168);
    EXPECT_EQ(u.audio_committed_ms, 0);
}

TEST(ParakeetStream, SteadyChunksReuseTheirGraph) {
    // A first chunk of 1 + 8 r mel frames gives r + 1 encoder frames, like every later chunk.
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(cache_aware_fixture(), status, [](GgufWriter & w) {
        // With r = 1 the first chunk becomes 1 + 8 = 9 mel frames instead of 16, and still gives 2
        // encoder frames.
        w.set_i32(p + "encoder.streaming.sampling_frames_first", 1);
    });
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    SessionPtr session = new_session(model);
    ASSERT_EQ(begin_cache_aware(session, -1), MURMEX_STATUS_OK);
    pk::StreamState & st = parakeet_session(session).stream;
    ASSERT_EQ(st.geometry.first_chunk_frames, 9);
    const std::vector<float> audio = tone(16000);
    murmex_stream_update u = new_update();
    // The first chunk has its positional input; the second builds without it (the projections are
    // memoised) and is kept; the third reuses it.
    const int builds0 = st.graph_builds;
    size_t fed = 0;
    // Feeds just enough for chunk k to run and not the next one. The ends are counted from the
    // start of the stream: (9 + 2) * 160 + 100 = 1860 samples for k = 1, then 4420 and 6980, so
    // later calls pass 2560 new samples each. The 2 hops and 100 samples cover the look-ahead.
    auto feed_chunks = [&](int k) {
        const size_t end = static_cast<size_t>((9 + 16 * (k - 1) + 2) * 160 + 100);
        ASSERT_EQ(murmex_stream_feed(session.get(), audio.data() + fed, static_cast<int>(end - fed), &u),
                  MURMEX_STATUS_OK);
        fed = end;
    };
    feed_chunks(1);
    EXPECT_EQ(st.chunk_counter, 1);
    EXPECT_EQ(st.graph_builds, builds0 + 1);
    // The first graph is not kept, so the second chunk has to build again.
    EXPECT_FALSE(st.memo.valid);
    EXPECT_EQ(st.channel_len, 2);
    // 2 * 2 + 4 - 1 = 7: two frames per chunk and the full left context of 4, although only 2
    // frames are cached so far.
    EXPECT_EQ(st.pos_len, 2 * 2 + 4 - 1);
    feed_chunks(2);
    EXPECT_EQ(st.chunk_counter, 2);
    EXPECT_EQ(st.graph_builds, builds0 + 2);
    EXPECT_TRUE(st.memo.valid);
    EXPECT_EQ(st.channel_len, 4);
    feed_chunks(3);
    EXPECT_EQ(st.chunk_counter, 3);
    EXPECT_EQ(st.graph_builds, builds0 + 2);
    EXPECT_EQ(st.channel_len, 4); // at most the left context
    // Three chunks of 2 encoder frames each.
    EXPECT_EQ(st.emitted_frames, 6);
    // Committed time counts the mel frames of finished chunks at 10 ms each: 9 + 16 + 16 = 41
    // frames, or 410 ms.
    EXPECT_EQ(u.audio_committed_ms, (9 + 32) * 10);
    // Pending audio keeps only what the next window needs.
    EXPECT_LT(st.pending.size(), static_cast<size_t>(32 * 160));

    // The short final chunk builds its own graph; the steady one is gone.
    const int64_t consumed = st.consumed_frames;
    ASSERT_EQ(murmex_stream_finalize(session.get(), &u), MURMEX_STATUS_OK);
    EXPECT_EQ(st.chunk_counter, 4);
    EXPECT_EQ(st.graph_builds, builds0 + 3);
    // Up to the last whole hop: the centred pass's frame past it is padding.
    EXPECT_EQ(st.consumed_frames, static_cast<int64_t>(fed / 160));
    EXPECT_GT(st.consumed_frames, consumed);
    EXPECT_NE(st.memo.window, st.geometry.window);
    EXPECT_EQ(u.is_final, 1);
    EXPECT_EQ(u.input_received_ms, static_cast<int64_t>(fed) * 1000 / 16000);
    // Both are 436 ms, though 43 hops make only 430: once the stream is final, the part of a hop
    // left over counts as committed too.
    EXPECT_EQ(u.audio_committed_ms, u.input_received_ms);
    EXPECT_EQ(u.buffered_ms, 0);
}

TEST(ParakeetStream, FinalizeOfShortAndSilentStreams) {
    FixtureOptions quiet = cache_aware_fixture();
    // The large bias lets the blank win at each step, so chunks run but give no tokens.
    quiet.blank_bias = 1000.0f;
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(quiet, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    SessionPtr session = new_session(model);
    ASSERT_EQ(begin_cache_aware(session, -1), MURMEX_STATUS_OK);
    // 7.5 hops, well under the 16 mel frames of a full first chunk.
    const std::vector<float> audio = tone(1200);
    murmex_stream_update u = new_update();
    ASSERT_EQ(murmex_stream_feed(session.get(), audio.data(), static_cast<int>(audio.size()), &u), MURMEX_STATUS_OK);
    // The reference is taken once and read again after the reset below, so it relies on the stream
    // state staying in place inside the session.
    pk::StreamState & st = parakeet_session(session).stream;
    EXPECT_EQ(st.chunk_counter, 0);
    // Fewer frames than a chunk still run, as one short first chunk.
    ASSERT_EQ(murmex_stream_finalize(session.get(), &u), MURMEX_STATUS_OK);
    EXPECT_EQ(st.chunk_counter, 1);
    EXPECT_EQ(st.consumed_frames, 1200 / 160);
    // The chunk did run, but a chunk without tokens is no change of the result.
    EXPECT_EQ(u.result_changed, 0);
    murmex_stream_text text;
    murmex_stream_text_init(&text);
    ASSERT_EQ(murmex_stream_get_text(session.get(), &text), MURMEX_STATUS_OK);
    EXPECT_STREQ(text.text, "");
    EXPECT_STREQ(text.committed, "");
    EXPECT_STREQ(text.tentative, "");
    EXPECT_EQ(murmex_n_tokens(session.get()), 0);

    // The session streams again after a reset.
    murmex_stream_reset(session.get());
    ASSERT_EQ(begin_cache_aware(session, -1), MURMEX_STATUS_OK);
    // Both counters stood above zero after finalize, so these checks prove that the new stream
    // starts from a clean state.
    EXPECT_EQ(st.chunk_counter, 0);
    EXPECT_EQ(st.consumed_frames, 0);
}

TEST(ParakeetStream, BufferedWindowsAndAFailedChunk) {
    // (L, C, R) = (2, 1, 1) encoder frames of 1280 samples.
    ModelPtr model = buffered_fixture({2}, {1}, {1});
    SessionPtr session = new_session(model);
    ASSERT_EQ(begin_stream(session, nullptr), MURMEX_STATUS_OK);
    pk::ParakeetSession & s = parakeet_session(session);
    const pk::BufferedStream & b = s.stream.buffered;
    const int64_t f = 1280;
    const std::vector<float> audio = tone(static_cast<size_t>(6 * f + 500));
    murmex_stream_update u = new_update();
    // Chunk + look-ahead runs the first window [0, C + R) with no left context.
    ASSERT_EQ(murmex_stream_feed(session.get(), audio.data(), static_cast<int>(2 * f), &u), MURMEX_STATUS_OK);
    // Feeding C + R = 2560 samples is the least that runs a window.
    EXPECT_EQ(b.chunk_index, 1);
    EXPECT_EQ(std::make_tuple(b.window_left, b.window_chunk, b.pending_right, b.consumed),
              std::make_tuple(int64_t{0}, f, f, 2 * f));
    EXPECT_EQ(u.audio_committed_ms, 80); // the look-ahead is not committed
    // Middle windows: left context grows to L, then the chunk, then the look-ahead.
    ASSERT_EQ(murmex_stream_feed(session.get(), audio.data() + 2 * f, static_cast<int>(2 * f), &u),
              MURMEX_STATUS_OK);
    // Each further 1280 samples run one more window, so this feed runs two, and the left context
    // has reached its full 2 frames.
    EXPECT_EQ(b.chunk_index, 3);
    EXPECT_EQ(std::make_tuple(b.window_left, b.window_chunk, b.pending_right, b.consumed),
              std::make_tuple(2 * f, f, f, 4 * f));

    // A chunk whose decoder fails commits nothing of its window.
    auto & decoder = const_cast<pk::DecoderWeights &>(internals(model).decoder);
    // The stream was accepted with an RNN-T head, so changing the head afterwards makes the
    // decoder fail in the middle of a stream. It is set back below because the same model serves
    // the rest of the test.
    decoder.head_kind = pk::head_tdt;
    // Taken before the failing feed, to show that the window bookkeeping moves only when the whole
    // chunk succeeds.
    const auto before = std::make_tuple(b.window_left, b.window_chunk, b.pending_right, b.consumed, b.chunk_index);
    const size_t tokens = s.decoded.size();
    EXPECT_EQ(murmex_stream_feed(session.get(), audio.data() + 4 * f, static_cast<int>(f), &u),
              MURMEX_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(std::make_tuple(b.window_left, b.window_chunk, b.pending_right, b.consumed, b.chunk_index), before);
    EXPECT_EQ(s.decoded.size(), tokens);
    EXPECT_EQ(murmex_stream_get_state(session.get()), MURMEX_STREAM_FAILED);
    decoder.head_kind = pk::head_rnnt;

    // The last window: left context, the rest of the audio with the old look-ahead, and R of zeros.
    murmex_stream_reset(session.get());
    ASSERT_EQ(begin_stream(session, nullptr), MURMEX_STATUS_OK);
    ASSERT_EQ(murmex_stream_feed(session.get(), audio.data(), static_cast<int>(audio.size()), &u), MURMEX_STATUS_OK);
    // One feed runs as many windows as fit: the first takes two frames and each later one takes
    // one more, so 6 frames give 5 windows. The 500 samples left over wait for finalize.
    EXPECT_EQ(b.consumed, 6 * f);
    ASSERT_EQ(murmex_stream_finalize(session.get(), &u), MURMEX_STATUS_OK);
    // Only what overflows L + R leaves the window: the left context keeps 3 f - 500 samples.
    EXPECT_EQ(std::make_tuple(b.window_left, b.window_chunk, b.pending_right, b.consumed),
              std::make_tuple(3 * f - 500, f + 500 + f, int64_t{0}, 6 * f + 500));
    // One frame for each of the five full chunks, then the last window's frames after its left context.
    EXPECT_EQ(s.stream.emitted_frames, 5 + 4);

    // A stream shorter than chunk + look-ahead is decoded by finalize alone.
    murmex_stream_reset(session.get());
    ASSERT_EQ(begin_stream(session, nullptr), MURMEX_STATUS_OK);
    // 1000 samples are fewer than the 2560 of C + R, so no window runs yet.
    ASSERT_EQ(murmex_stream_feed(session.get(), audio.data(), 1000, &u), MURMEX_STATUS_OK);
    EXPECT_EQ(b.chunk_index, 0);
    ASSERT_EQ(murmex_stream_finalize(session.get(), &u), MURMEX_STATUS_OK);
    // The whole stream is one window without left context: 1000 samples of audio and 1280 of
    // zeros, 2280 in all.
    EXPECT_EQ(std::make_tuple(b.window_left, b.window_chunk, b.chunk_index), std::make_tuple(int64_t{0}, 1000 + f, 1));
    EXPECT_EQ(s.stream.emitted_frames, 2);
}

// With dumping on, every buffered window writes its audio, its frame-validity mask where the graph has
// one, and the encoder's tensors under the chunk's stage. The dump folder is read once per process.
TEST(ParakeetStream, BufferedWindowsWriteTheirEncoderDumps) {
    ModelPtr model = buffered_fixture({2}, {1}, {1});
    const int64_t f = 1280;
    const std::vector<float> audio = tone(static_cast<size_t>(4 * f + 500));
    // This body runs twice. The child process takes this branch and does the streaming with the
    // dump folder set; the parent skips it, starts the child and inspects the files.
    if (murmex_test::in_fresh_process()) {
        SessionPtr session = new_session(model);
        murmex_stream_update u = new_update();
        ASSERT_EQ(begin_stream(session, nullptr), MURMEX_STATUS_OK);
        ASSERT_EQ(murmex_stream_feed(session.get(), audio.data(), static_cast<int>(audio.size()), &u),
                  MURMEX_STATUS_OK);
        ASSERT_EQ(murmex_stream_finalize(session.get(), &u), MURMEX_STATUS_OK);
        // Three windows run from the 4 frames fed, and finalize runs the fourth with the 500
        // samples left. The parent's loop over chunks 0 to 3 relies on this count.
        ASSERT_EQ(parakeet_session(session).stream.buffered.chunk_index, 4);
        return;
    }
    murmex_test::TempDir dir;
    const std::filesystem::path root = dir.file("dumps");
    std::filesystem::create_directories(root);
    // The variable is set for a new process because this one may already have read it as unset.
    const auto child = murmex_test::run_test_in_fresh_process({{"MURMEX_DUMP_DIR", root.string()}});
    // A failed check in the child reaches the parent only through the exit code, so its error
    // output is shown here.
    ASSERT_EQ(child.exit_code, 0) << child.standard_error;
    int masks = 0;
    for (int chunk = 0; chunk < 4; ++chunk) {
        const std::string stage = "stream.chunk." + std::to_string(chunk) + ".";
        for (const char * name : {"audio_in", "enc.mel.in", "enc.pre_encode.out", "enc.block.0.out", "enc.final"}) {
            EXPECT_TRUE(std::filesystem::exists(root / (stage + name + ".f32"))) << stage << name;
        }
        // Masks are counted over all chunks rather than required for each, since a graph may be
        // built without one.
        masks += std::filesystem::exists(root / (stage + "enc.conv.pad_mask.f32")) ? 1 : 0;
    }
    EXPECT_GE(masks, 1) << "no window dumped its frame-validity mask";
}

// Fills the decoded tokens and stream fields by hand and calls the assembly step directly. No
// stream is begun, so the results depend on nothing but each row of the table.
TEST(ParakeetStream, ResultAssembly) {
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(cache_aware_fixture(), status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    SessionPtr session = new_session(model);
    pk::ParakeetSession & s = parakeet_session(session);
    const auto & m = internals(model);
    const int32_t tag = 6; // "<en-US>"
    // Times are encoder frames of 80 ms: a token at frame 12 lasting 2 frames spans 960 to 1120
    // ms. With 1000 ms received, the buffered mode cuts that end to 1000, and the next token, due
    // at 1040, shrinks to zero length at 1000. Dropped tags vanish from the tokens and the text
    // but stay in the raw text, which also keeps its leading space.
    const struct {
        const char * name;
        std::vector<pk::DecodedToken> decoded;
        bool keep_tags;
        bool buffered;
        int64_t received_ms;
        std::vector<std::array<int64_t, 3>> tokens; // id, t0, t1
        const char * text;
        const char * raw;
    } cases[] = {
        {"tags only", {{tag, 0.9f, 3, 1}}, false, false, 0, {}, "", "<en-US>"},
        {"kept tags", {{tag, 0.9f, 3, 1}, {1, 0.8f, 4, 1}}, true, false, 0, {{tag, 240, 320}, {1, 320, 400}},
         "<en-US> the", "<en-US> the"},
        {"80 ms frames", {{1, 0.5f, 12, 2}}, false, false, 0, {{1, 960, 1120}}, "the", " the"},
        {"cache-aware never clamps", {{1, 0.5f, 12, 2}}, false, false, 1000, {{1, 960, 1120}}, "the", " the"},
        {"buffered clamps to the audio", {{1, 0.5f, 12, 2}, {4, 0.5f, 13, 1}}, false, true, 1000,
         {{1, 960, 1000}, {4, 1000, 1000}}, "the fox", " the fox"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        s.decoded = c.decoded;
        s.stream.params.keep_special_tags = c.keep_tags ? 1 : 0;
        s.stream.buffered_mode = c.buffered;
        // The session counts received audio in microseconds.
        s.stream.received_us = c.received_ms * 1000;
        pk::emit_tokens(s, m);
        // This holds for the row with only tags as well: something was decoded, even though no
        // token is returned.
        EXPECT_EQ(s.has_result, 1);
        EXPECT_EQ(s.returned_timestamp_kind, MURMEX_TIMESTAMPS_TOKEN);
        EXPECT_TRUE(s.words.empty() && s.segments.empty());
        ASSERT_EQ(s.tokens.size(), c.tokens.size());
        for (size_t i = 0; i < c.tokens.size(); ++i) {
            EXPECT_EQ(s.tokens[i].id, c.tokens[i][0]);
            EXPECT_EQ(s.tokens[i].t0_ms, c.tokens[i][1]);
            EXPECT_EQ(s.tokens[i].t1_ms, c.tokens[i][2]);
            // No words are built for a stream, so the index has nothing to point to.
            EXPECT_EQ(s.tokens[i].word_index, -1);
        }
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.raw_text, c.raw);
    }
    // With nothing decoded, the result left by the last row must be withdrawn, not kept.
    s.decoded.clear();
    pk::emit_tokens(s, m);
    EXPECT_EQ(s.has_result, 0);
}

// Any cutting of the same audio into feeds gives the tokens of one feed.
TEST(ParakeetStream, FeedSizesDoNotChangeTheTokens) {
    const std::vector<float> audio = read_pcm16_wav(std::string(PARAKEET_TEST_DATA) + "/quick_fox.wav");
    for (const char * file : {"parakeet_stream_rnnt.gguf", "parakeet_buffered_rnnt.gguf"}) {
        SCOPED_TRACE(file);
        ModelPtr model = load_model_file(std::string(MURMEX_GOLDEN_DIR) + "/" + file);
        ASSERT_NE(model, nullptr);
        SessionPtr session = new_session(model);
        // Feeds the whole audio, going round the list of sizes and cutting the last feed to what
        // is left. The rows are read before the reset, which makes the session ready for the next
        // run.
        auto run = [&](const std::vector<int> & sizes) {
            EXPECT_EQ(begin_stream(session, nullptr), MURMEX_STATUS_OK);
            size_t at = 0;
            for (size_t i = 0; at < audio.size(); ++i) {
                const int n = std::min<int>(sizes[i % sizes.size()], static_cast<int>(audio.size() - at));
                EXPECT_EQ(murmex_stream_feed(session.get(), audio.data() + at, n, nullptr), MURMEX_STATUS_OK);
                at += static_cast<size_t>(n);
            }
            EXPECT_EQ(murmex_stream_finalize(session.get(), nullptr), MURMEX_STATUS_OK);
            auto rows = decoded_rows(session.get());
            murmex_stream_reset(session.get());
            return rows;
        };
        const auto whole = run({static_cast<int>(audio.size())});
        // Without this, two empty results would compare equal and the test would prove nothing.
        EXPECT_FALSE(whole.empty());
        // The fixed seed makes the engine give the same sequence in every run, so a failure can be
        // repeated.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> size(1, 48000);
        // One sample at a time, one sample either side of the 160-sample hop, and exactly 16 hops.
        // The random sizes added below go up to 48000 samples, 3 seconds, so that one feed can
        // span several chunks.
        std::vector<int> sizes = {1, 159, 161, 2560};
        for (int i = 0; i < 12; ++i) {
            sizes.push_back(size(rng));
        }
        EXPECT_EQ(run(sizes), whole);
    }
}

} // namespace
