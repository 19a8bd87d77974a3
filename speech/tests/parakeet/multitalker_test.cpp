// Multi-speaker transcription with scripted diarizer probabilities: the active speakers, the frame lists
// and their time mapping, the merge of the speaker passes, the speaker inputs of the offline run, and
// the streaming speaker passes against the plain cache-aware stream.
#include "../scoped_env.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/offline_run.h"
#include "stream_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace {

using namespace parakeet_test;
using murmex_test::ScopedEnv;
using test_support::GgufWriter;

const std::string p = "stt.parakeet.";

// Frame-major probabilities from per-speaker columns.
struct Script {
    explicit Script(const std::vector<std::vector<float>> & columns) {
        speakers = static_cast<int>(columns.size());
        frames = speakers > 0 ? static_cast<int>(columns[0].size()) : 0;
        values.resize(static_cast<size_t>(frames * speakers));
        for (int s = 0; s < speakers; ++s) {
            for (int t = 0; t < frames; ++t) {
                values[static_cast<size_t>(t * speakers + s)] = columns[static_cast<size_t>(s)][static_cast<size_t>(t)];
            }
        }
    }
    pk::SpeakerProbs probs(double frame_ms = 80.0) const { return {values.data(), frames, speakers, frame_ms}; }

    std::vector<float> values;
    int frames = 0;
    int speakers = 0;
};

std::vector<float> column(int frames, std::initializer_list<std::pair<int, int>> active, float on = 0.9f) {
    std::vector<float> c(static_cast<size_t>(frames), 0.1f);
    for (const auto & [lo, hi] : active) {
        for (int t = lo; t < hi; ++t) {
            c[static_cast<size_t>(t)] = on;
        }
    }
    return c;
}

std::vector<float> audio_of(size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = 0.3f * std::sin(6.2831853f * 440.0f * static_cast<float>(i) / 16000.0f) +
                 0.1f * std::sin(0.37f * static_cast<float>(i * i % 1000));
    }
    return out;
}

FixtureOptions speaker_fixture(const std::string & head = "tdt") {
    FixtureOptions o;
    o.head = head;
    o.speaker_kernels = true;
    return o;
}

// Streaming with the stored settings equal to what a stream derives: 1 + 8 r first-chunk frames, a
// pre-encode cache of 9 frames and 2 dropped pre-encoded frames (r + 1 encoder frames every chunk).
FixtureOptions streaming_speaker_fixture() {
    FixtureOptions o = speaker_fixture("rnnt");
    o.style = "chunked_limited";
    o.seed = 7; // a head that emits pieces of words, not only tags
    o.max_symbols = 3;
    return o;
}

void stored_stream_settings(GgufWriter & w) {
    w.set_i32(p + "encoder.streaming.sampling_frames_first", 1);
    w.set_i32(p + "encoder.streaming.pre_encode_cache_size", 9);
    w.set_i32(p + "encoder.streaming.drop_extra_pre_encoded", 2);
}

murmex_run_params run_params(int timestamps = MURMEX_TIMESTAMPS_AUTO) {
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    rp.timestamps = timestamps;
    return rp;
}

pk::SpeakerResult result(int32_t speaker, std::vector<std::tuple<std::string, int64_t, int64_t>> segments) {
    pk::SpeakerResult r;
    r.speaker = speaker;
    for (const auto & [text, t0, t1] : segments) {
        murmex::SegmentResult seg;
        seg.text = text;
        seg.t0_ms = t0;
        seg.t1_ms = t1;
        seg.first_word = static_cast<int32_t>(r.words.size());
        seg.first_token = static_cast<int32_t>(r.tokens.size());
        seg.n_words = 1;
        seg.n_tokens = 2;
        murmex::WordResult w{text, t0, t1, static_cast<int32_t>(r.segments.size()), seg.first_token, 2};
        r.words.push_back(w);
        for (int k = 0; k < 2; ++k) {
            murmex::TokenResult t;
            t.text = text + std::to_string(k);
            t.t0_ms = t0;
            t.t1_ms = t1;
            t.seg_index = static_cast<int32_t>(r.segments.size());
            t.word_index = seg.first_word;
            r.tokens.push_back(t);
        }
        r.segments.push_back(seg);
        r.text += (r.text.empty() ? "" : " ") + text;
    }
    r.raw_text = "raw" + std::to_string(speaker);
    return r;
}

TEST(ParakeetMultitalker, ActiveSpeakersBackgroundAndFrameLists) {
    // Speaker 0 talks in frames 0-2, speaker 2 only in the last frame, speaker 1 never (0.5 is not above).
    const Script script({column(9, {{0, 3}}), std::vector<float>(9, 0.5f), column(9, {{8, 9}})});
    const pk::SpeakerProbs probs = script.probs();
    EXPECT_EQ(pk::active_speakers(probs), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(pk::speaker_background(probs, 0, {0, 2}), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(pk::speaker_background(probs, 2, {0, 2}), (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pk::speaker_column(probs, 2).back(), 0.9f);

    // Chunks of 2 frames: a chunk is kept when the speaker is active in it or in the chunk before.
    EXPECT_EQ(pk::speaker_frame_list(probs, 0, 2), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    // Only in the last chunk: the list ends with T itself.
    EXPECT_EQ(pk::speaker_frame_list(probs, 2, 2), (std::vector<int32_t>{8, 9}));
    EXPECT_TRUE(pk::speaker_frame_list(probs, 1, 2).empty());
    // A last chunk shorter than g also lists T; a window running past T is cut at T.
    const Script tail({column(5, {{4, 5}})});
    EXPECT_EQ(pk::speaker_frame_list(tail.probs(), 0, 3), (std::vector<int32_t>{3, 4, 5}));
}

// The reference-compatible background of a chunk: the k speakers active around it stand for columns
// 0 .. k - 1, whichever those are.
TEST(ParakeetMultitalker, ReferenceCompatibleBackgroundUsesTheFirstColumns) {
    // Speakers 1 and 2 are active around chunk 1 (frames 2-3); column 0 is active at frame 3 only, and
    // column 2 at both frames.
    const Script script({column(6, {{3, 4}}), column(6, {{0, 6}}), column(6, {{2, 4}})});
    const pk::SpeakerProbs probs = script.probs();
    // For speaker 1: k = 3 (all are active around chunk 1), columns 0 and 2 count.
    EXPECT_EQ(pk::reference_compat_background(probs, 1, 1, 2, 2), (std::vector<float>{1, 1}));
    // Around chunk 2 (frames 2-5) the same three, and the window [4, 6) has no other speaker.
    EXPECT_EQ(pk::reference_compat_background(probs, 1, 2, 2, 2), (std::vector<float>{0, 0}));
    // Speakers 1 and 2 around chunk 0, column 0 quiet: k = 2 means columns 0 and 1, so speaker 1 sees no
    // background although speaker 2 talks, and speaker 2 sees speaker 1.
    const Script odd({column(6, {}), column(6, {{0, 6}}), column(6, {{0, 2}})});
    EXPECT_EQ(pk::reference_compat_background(odd.probs(), 1, 0, 2, 2), (std::vector<float>{0, 0}));
    EXPECT_EQ(pk::reference_compat_background(odd.probs(), 2, 0, 2, 2), (std::vector<float>{1, 1}));
    EXPECT_EQ(pk::speaker_background(odd.probs(), 1, {1, 2}), (std::vector<float>{1, 1, 0, 0, 0, 0}));
}

TEST(ParakeetMultitalker, TimesMapBackThroughTheFrameList) {
    pk::SpeakerResult r = result(0, {{"a", 0, 160}, {"b", 160, 241}});
    r.tokens[0].t0_ms = -5;
    r.tokens[0].t1_ms = 1;
    r.tokens[3].t1_ms = 100000; // past the list: its last entry
    // 80.5 ms frames count as 80 whole milliseconds.
    pk::map_times_to_audio(r, {10, 11, 40, 41}, 80.5);
    EXPECT_EQ(r.segments[0].t0_ms, 800);
    EXPECT_EQ(r.segments[0].t1_ms, 960); // (160 - 1) / 80 = 1: frame 11, plus one frame
    EXPECT_EQ(r.segments[1].t0_ms, 3200);
    EXPECT_EQ(r.segments[1].t1_ms, 3360); // (241 - 1) / 80 = 3: frame 41
    EXPECT_EQ(r.tokens[0].t0_ms, 800);
    EXPECT_EQ(r.tokens[0].t1_ms, 880); // t1 below 2 reads frame 0
    EXPECT_EQ(r.tokens[3].t1_ms, 3360);
    EXPECT_EQ(r.words[1].t0_ms, 3200);
    // Frames under a millisecond: everything reads list entry 0.
    pk::SpeakerResult z = result(0, {{"a", 500, 900}});
    pk::map_times_to_audio(z, {7, 8}, 0.5);
    EXPECT_EQ(z.segments[0].t0_ms, 0);
    EXPECT_EQ(z.segments[0].t1_ms, 0);
}

TEST(ParakeetMultitalker, MergeOrdersSegmentsByStartWithOneBasedSpeakers) {
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(FixtureOptions{}, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    SessionPtr session = new_session(model);
    pk::ParakeetSession & s = parakeet_session(session);
    const Script script({column(10, {{0, 4}}), column(10, {{2, 10}})});

    const auto merged = [&](int timestamps) {
        // Speaker 3's first segment starts with speaker 0's: the lower column goes first.
        std::vector<pk::SpeakerResult> results;
        results.push_back(result(3, {{"late", 80, 400}, {"", 500, 600}}));
        results.push_back(result(0, {{"early", 80, 160}, {"last", 700, 800}}));
        results[1].raw_text.clear();
        std::swap(results[0], results[1]);
        pk::merge_speaker_results(s, results, script.probs(), timestamps);
    };
    merged(MURMEX_TIMESTAMPS_AUTO);
    ASSERT_EQ(s.segments.size(), 4u);
    const std::vector<std::pair<std::string, int32_t>> order = {{"early", 1}, {"late", 4}, {"", 4}, {"last", 1}};
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(s.segments[i].text, order[i].first);
        EXPECT_EQ(s.segments[i].speaker_id, order[i].second);
        EXPECT_EQ(s.segments[i].first_word, static_cast<int32_t>(i));
        EXPECT_EQ(s.segments[i].first_token, static_cast<int32_t>(2 * i));
        EXPECT_EQ(s.words[i].seg_index, static_cast<int32_t>(i));
        EXPECT_EQ(s.words[i].first_token, static_cast<int32_t>(2 * i));
        EXPECT_EQ(s.tokens[2 * i + 1].seg_index, static_cast<int32_t>(i));
        EXPECT_EQ(s.tokens[2 * i + 1].word_index, static_cast<int32_t>(i));
    }
    EXPECT_EQ(s.tokens[6].text, "last0");
    EXPECT_EQ(s.text, "early late last");
    EXPECT_EQ(s.raw_text, "raw3"); // speaker 0's raw text is empty
    EXPECT_EQ(s.returned_timestamp_kind, MURMEX_TIMESTAMPS_TOKEN);
    // The speaker segments come from the probabilities, with the same 1-based ids.
    ASSERT_EQ(s.speaker_segments.size(), 2u);
    EXPECT_EQ(s.speaker_segments[0].speaker_id, 1);
    EXPECT_EQ(s.speaker_segments[0].t1_ms, 320);
    EXPECT_EQ(s.speaker_segments[1].speaker_id, 2);
    EXPECT_EQ(s.speaker_segments[1].t0_ms, 160);
    EXPECT_EQ(s.speaker_segments[1].t1_ms, 800);

    merged(MURMEX_TIMESTAMPS_WORD);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_EQ(s.words.size(), 4u);
    EXPECT_EQ(s.words[3].n_tokens, 0);
    EXPECT_EQ(s.segments[3].n_tokens, 0);
    EXPECT_EQ(s.segments[3].n_words, 1);
    merged(MURMEX_TIMESTAMPS_SEGMENT);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.words.empty());
    EXPECT_EQ(s.segments.size(), 4u);
    EXPECT_EQ(s.segments[1].n_words, 0);
    EXPECT_EQ(s.segments[1].t1_ms, 400);
    EXPECT_EQ(s.returned_timestamp_kind, MURMEX_TIMESTAMPS_SEGMENT);
    merged(MURMEX_TIMESTAMPS_NONE);
    EXPECT_TRUE(s.words.empty());
    EXPECT_EQ(s.segments[3].t0_ms, 0);
    EXPECT_EQ(s.segments[3].t1_ms, 0);
    EXPECT_EQ(s.segments[3].speaker_id, 1);
    EXPECT_EQ(s.returned_timestamp_kind, MURMEX_TIMESTAMPS_NONE);
}

TEST(ParakeetMultitalker, MaskedMelAndSpeakerMaskValues) {
    pk::SpeakerInput in;
    in.mode = pk::speaker_masked;
    in.probs = {0.9f, 0.2f};
    // Two bands of 20 frames at 8 mel frames per encoder frame: frames 0-7 active, 8-15 quiet, 16-19 past
    // the probabilities.
    std::vector<float> mel(40, 2.0f);
    mel[3] = 0.0f;
    mel[20 + 9] = 0.0f;
    mel[20 + 17] = 0.0f;
    pk::mask_mel_for_speaker(mel, 2, 20, 8, in);
    EXPECT_EQ(mel[0], 2.0f);
    EXPECT_EQ(mel[3], in.floor);
    EXPECT_EQ(mel[8], 0.0f);
    EXPECT_EQ(mel[16], 0.0f);
    EXPECT_EQ(mel[20 + 7], 2.0f);
    EXPECT_EQ(mel[20 + 9], in.floor);
    EXPECT_EQ(mel[20 + 17], in.floor);
    // A factor of 0 counts as 8.
    std::vector<float> again(40, 2.0f);
    pk::mask_mel_for_speaker(again, 2, 20, 0, in);
    EXPECT_EQ(again[7], 2.0f);
    EXPECT_EQ(again[8], 0.0f);
    uint32_t bits = 0;
    std::memcpy(&bits, &in.floor, 4);
    EXPECT_EQ(bits, 0xC1851581u);

    // Right-aligned into the pre-encoded frames, the rest padded; longer lists keep their last entries.
    EXPECT_EQ(pk::speaker_mask_values({0.2f, 0.3f}, 1.0f, 4, {}, 4), (std::vector<float>{1, 1, 0.2f, 0.3f}));
    EXPECT_EQ(pk::speaker_mask_values({0.1f, 0.2f, 0.3f}, 0.0f, 2, {}, 2), (std::vector<float>{0.2f, 0.3f}));
    // Gathered through the kept frames; a frame outside the pre-encoded range reads the pad.
    EXPECT_EQ(pk::speaker_mask_values({0.1f, 0.2f, 0.3f}, 1.0f, 3, {2, 0, 3}, 4),
              (std::vector<float>{0.3f, 0.1f, 1.0f, 1.0f}));
}

// A speaker active everywhere with probability 1 and no background steers the kernels exactly as
// a plain run does, and keeping every frame changes nothing: the pass equals the plain run.
TEST(ParakeetMultitalker, OfflinePassEqualsRunSingleWithItsSpeakerInput) {
    ScopedEnv offline("MURMEX_MULTITALKER_OFFLINE", "1");
    ScopedEnv mode("MURMEX_MULTITALKER_MODE", nullptr);
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(speaker_fixture(), status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const pk::ParakeetModel & m = internals(model);
    SessionPtr session = new_session(model);
    pk::ParakeetSession & s = parakeet_session(session);
    const std::vector<float> audio = audio_of(16000);
    const murmex_run_params rp = run_params();

    ASSERT_EQ(pk::run_single(s, m, audio.data(), static_cast<int>(audio.size()), &rp), MURMEX_STATUS_OK);
    const std::vector<pk::DecodedToken> plain = s.decoded;
    const std::string plain_text = s.text;
    ASSERT_FALSE(plain.empty());
    const int frames = static_cast<int>(s.enc_out.size() / static_cast<size_t>(m.hparams.d_model));

    const Script everywhere({std::vector<float>(static_cast<size_t>(frames), 1.0f)});
    s.clear_results();
    ASSERT_EQ(pk::transcribe_speakers(s, m, audio.data(), static_cast<int>(audio.size()), rp, everywhere.probs(),
                                      1234),
              MURMEX_STATUS_OK);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].speaker_id, 1);
    EXPECT_EQ(s.text, plain_text);
    ASSERT_EQ(s.decoded.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(s.decoded[i].token_id, plain[i].token_id);
        EXPECT_EQ(s.decoded[i].frame, plain[i].frame);
    }
    EXPECT_GE(s.encode_us, 1234);

    // Two speakers with half the audio each: each pass is run_single with the SpeakerInput built from
    // the probabilities, its times mapped through its frame list.
    const Script halves({column(frames, {{0, frames / 2}}, 0.8f), column(frames, {{frames / 2, frames}}, 0.7f)});
    const pk::SpeakerProbs probs = halves.probs();
    s.clear_results();
    ASSERT_EQ(pk::transcribe_speakers(s, m, audio.data(), static_cast<int>(audio.size()), rp, probs, 0),
              MURMEX_STATUS_OK);
    const std::vector<murmex::SegmentResult> merged = s.segments;
    const std::string merged_text = s.text;
    std::vector<murmex::SegmentResult> expected;
    std::string expected_text;
    for (const int32_t speaker : {0, 1}) {
        pk::SpeakerInput in;
        in.probs = pk::speaker_column(probs, speaker);
        in.background = pk::speaker_background(probs, speaker, {0, 1});
        in.frames = pk::speaker_frame_list(probs, speaker, m.hparams.att_context_right + 1);
        s.clear_results();
        ASSERT_EQ(pk::run_single(s, m, audio.data(), static_cast<int>(audio.size()), &rp, &in), MURMEX_STATUS_OK);
        pk::SpeakerResult r = pk::take_session_result(s, speaker);
        pk::map_times_to_audio(r, in.frames, 80.0);
        for (murmex::SegmentResult & seg : r.segments) {
            seg.speaker_id = speaker + 1;
            expected.push_back(seg);
        }
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto & a, const auto & b) { return a.t0_ms < b.t0_ms; });
    ASSERT_EQ(merged.size(), expected.size());
    ASSERT_FALSE(merged.empty());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(merged[i].text, expected[i].text);
        EXPECT_EQ(merged[i].t0_ms, expected[i].t0_ms);
        EXPECT_EQ(merged[i].t1_ms, expected[i].t1_ms);
        EXPECT_EQ(merged[i].speaker_id, expected[i].speaker_id);
        expected_text += (expected_text.empty() || expected[i].text.empty() ? "" : " ") + expected[i].text;
    }
    EXPECT_EQ(merged_text, expected_text);
}

TEST(ParakeetMultitalker, NoActiveSpeakerGivesAnEmptyResult) {
    ScopedEnv offline("MURMEX_MULTITALKER_OFFLINE", "1");
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(speaker_fixture(), status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    SessionPtr session = new_session(model);
    pk::ParakeetSession & s = parakeet_session(session);
    const std::vector<float> audio = audio_of(8000);
    const Script quiet({std::vector<float>(7, 0.5f), std::vector<float>(7, 0.0f)});
    s.text = "stale";
    s.clear_results();
    ASSERT_EQ(pk::transcribe_speakers(s, internals(model), audio.data(), static_cast<int>(audio.size()),
                                      run_params(), quiet.probs(), 77),
              MURMEX_STATUS_OK);
    EXPECT_EQ(s.has_result, 1);
    EXPECT_TRUE(s.segments.empty());
    EXPECT_TRUE(s.speaker_segments.empty());
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.returned_timestamp_kind, MURMEX_TIMESTAMPS_NONE);
    EXPECT_EQ(s.encode_us, 77);
    EXPECT_EQ(s.mel_us, 0);
}

// Supervision needs speaker kernels; masked mode does not. Only the exact "masked" selects it.
TEST(ParakeetMultitalker, ModeVariableAndSupervisionWithoutKernels) {
    ScopedEnv offline("MURMEX_MULTITALKER_OFFLINE", "1");
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(FixtureOptions{}, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    SessionPtr session = new_session(model);
    pk::ParakeetSession & s = parakeet_session(session);
    const std::vector<float> audio = audio_of(8000);
    const Script one({std::vector<float>(7, 0.9f)});
    const struct {
        const char * mode;
        murmex_status expected;
    } cases[] = {{"masked", MURMEX_STATUS_OK}, {"Masked", MURMEX_STATUS_INVALID_ARGUMENT},
                 {nullptr, MURMEX_STATUS_INVALID_ARGUMENT}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.mode != nullptr ? c.mode : "(unset)");
        ScopedEnv mode("MURMEX_MULTITALKER_MODE", c.mode);
        murmex_test::LogCapture logs;
        s.clear_results();
        EXPECT_EQ(pk::transcribe_speakers(s, internals(model), audio.data(), static_cast<int>(audio.size()),
                                          run_params(), one.probs(), 0),
                  c.expected);
        if (c.expected != MURMEX_STATUS_OK) {
            EXPECT_TRUE(logs.contains("speaker supervision requested but model has no spk kernel"));
        }
    }
}

// One speaker active throughout, probability 1 and no background: each chunk goes through the speaker
// kernels as the plain stream's does, so the pass decodes what a cache-aware stream decodes.
TEST(ParakeetMultitalker, StreamingPassEqualsThePlainStream) {
    ScopedEnv offline("MURMEX_MULTITALKER_OFFLINE", nullptr);
    ScopedEnv mode("MURMEX_MULTITALKER_MODE", nullptr);
    murmex_status status = MURMEX_STATUS_OK;
    // Unnormalised features: the stream's mel of its pending samples equals the whole audio's.
    ModelPtr model = load_fixture(streaming_speaker_fixture(), status, [](GgufWriter & w) {
        stored_stream_settings(w);
        w.set_str("stt.frontend.normalize", "none");
    });
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const pk::ParakeetModel & m = internals(model);
    // 153 mel frames: a first chunk of 9 and nine of 16, so the stream's last chunk is a whole one too.
    const std::vector<float> audio = audio_of(152 * 160);

    SessionPtr plain = new_session(model);
    ASSERT_EQ(begin_cache_aware(plain, -1), MURMEX_STATUS_OK);
    murmex_stream_update u;
    murmex_stream_update_init(&u);
    ASSERT_EQ(murmex_stream_feed(plain.get(), audio.data(), static_cast<int>(audio.size()), &u), MURMEX_STATUS_OK);
    ASSERT_EQ(murmex_stream_finalize(plain.get(), &u), MURMEX_STATUS_OK);
    const auto expected = decoded_rows(plain.get());
    ASSERT_FALSE(expected.empty());

    SessionPtr session = new_session(model);
    pk::ParakeetSession & s = parakeet_session(session);
    const int frames = 1 + static_cast<int>(audio.size()) / 160 / 8;
    const Script everywhere({std::vector<float>(static_cast<size_t>(frames), 1.0f)});
    std::vector<pk::SpeakerResult> results;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    const murmex_run_params rp = run_params();
    ASSERT_EQ(pk::run_speaker_stream(s, m, audio.data(), static_cast<int>(audio.size()), rp, everywhere.probs(),
                                     {0}, true, results, mel_us, encode_us, decode_us),
              MURMEX_STATUS_OK);
    EXPECT_EQ(decoded_rows(session.get()), expected);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].speaker, 0);
    EXPECT_EQ(results[0].segments.size(), 1u);
    EXPECT_GT(mel_us, 0);
    EXPECT_GT(encode_us, 0);
    // The session's own stream is back in place, its caches untouched.
    EXPECT_TRUE(s.stream.last_channel.empty());
    EXPECT_FALSE(s.stream.caches_ready);
}

// A speaker silent around a chunk leaves its stream untouched: its frame map skips those chunks, and
// its times land on the frames it decoded.
TEST(ParakeetMultitalker, StreamingPassesSkipQuietChunksAndMapFrames) {
    ScopedEnv mode("MURMEX_MULTITALKER_MODE", nullptr);
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(streaming_speaker_fixture(), status, stored_stream_settings);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const pk::ParakeetModel & m = internals(model);
    SessionPtr session = new_session(model);
    pk::ParakeetSession & s = parakeet_session(session);
    const std::vector<float> audio = audio_of(32000);
    const int frames = 1 + static_cast<int>(audio.size()) / 160 / 8;
    // Chunks of 2 frames: speaker 0 in chunks 0-1, speaker 1 from frame 16 on.
    const Script script({column(frames, {{0, 3}}), column(frames, {{16, frames}})});
    for (const bool supervised : {true, false}) {
        SCOPED_TRACE(supervised ? "supervised" : "masked");
        std::vector<pk::SpeakerResult> results;
        int64_t mel_us = 0, encode_us = 0, decode_us = 0;
        ASSERT_EQ(pk::run_speaker_stream(s, m, audio.data(), static_cast<int>(audio.size()), run_params(),
                                         script.probs(), {0, 1}, supervised, results, mel_us, encode_us,
                                         decode_us),
                  MURMEX_STATUS_OK);
        ASSERT_EQ(results.size(), 2u);
        // Speaker 0 decoded chunks 0-2 (active around chunk 2 through frame 2): frames 0-5.
        for (const murmex::TokenResult & t : results[0].tokens) {
            EXPECT_LT(t.t0_ms, 6 * 80);
        }
        // Speaker 1 decoded from chunk 8 (frames 16-17, active around it from frame 16) on.
        ASSERT_FALSE(results[1].tokens.empty());
        for (const murmex::TokenResult & t : results[1].tokens) {
            EXPECT_GE(t.t0_ms, 16 * 80);
        }
        EXPECT_EQ(results[1].speaker, 1);
    }
}

TEST(ParakeetMultitalker, StreamingRefusesACacheReachingBeforeTheAudio) {
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(streaming_speaker_fixture(), status, [](GgufWriter & w) {
        w.set_i32(p + "encoder.streaming.sampling_frames_first", 1);
        w.set_i32(p + "encoder.streaming.pre_encode_cache_size", 12);
        w.set_i32(p + "encoder.streaming.drop_extra_pre_encoded", 2);
    });
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    SessionPtr session = new_session(model);
    const std::vector<float> audio = audio_of(16000);
    const Script one({std::vector<float>(13, 0.9f)});
    std::vector<pk::SpeakerResult> results;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    murmex_test::LogCapture logs;
    EXPECT_EQ(pk::run_speaker_stream(parakeet_session(session), internals(model), audio.data(),
                                     static_cast<int>(audio.size()), run_params(), one.probs(), {0}, true, results,
                                     mel_us, encode_us, decode_us),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logs.contains("pre_encode_cache_size 12 exceeds the first chunk of 9 mel frames"));
    EXPECT_TRUE(results.empty());
}

TEST(ParakeetMultitalker, StreamingPassesNeedAnRnntHead) {
    murmex_status status = MURMEX_STATUS_OK;
    FixtureOptions o = streaming_speaker_fixture();
    o.head = "tdt";
    ModelPtr model = load_fixture(o, status, stored_stream_settings);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    SessionPtr session = new_session(model);
    const std::vector<float> audio = audio_of(8000);
    const Script one({std::vector<float>(7, 0.9f)});
    std::vector<pk::SpeakerResult> results;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    EXPECT_EQ(pk::run_speaker_stream(parakeet_session(session), internals(model), audio.data(),
                                     static_cast<int>(audio.size()), run_params(), one.probs(), {0}, true, results,
                                     mel_us, encode_us, decode_us),
              MURMEX_STATUS_NOT_IMPLEMENTED);
}

// The fixture with an embedded diarizer whose speakers 0 and 2 are active on every frame.
FixtureOptions diarizing_fixture() {
    FixtureOptions o = streaming_speaker_fixture();
    o.diarizer_probs = {0.9f, 0.1f, 0.8f, 0.2f};
    return o;
}

struct Transcript {
    murmex_status status = MURMEX_STATUS_OK;
    std::string text;
    int timestamp_kind = -1;
    std::vector<murmex_segment> segments;
    std::vector<std::string> segment_texts;
    std::vector<murmex_speaker_segment> speakers;
    int words = 0;
};

Transcript run_diarized(const ModelPtr & model, const std::vector<float> & audio, int timestamps,
                        int diarize = MURMEX_TRISTATE_ON) {
    Transcript r;
    SessionPtr session = new_session(model);
    murmex_run_params rp = run_params(timestamps);
    rp.diarize = diarize;
    r.status = murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &rp);
    r.text = murmex_full_text(session.get());
    r.timestamp_kind = murmex_returned_timestamp_kind(session.get());
    r.words = murmex_n_words(session.get());
    for (int i = 0; i < murmex_n_segments(session.get()); ++i) {
        murmex_segment seg;
        murmex_segment_init(&seg);
        EXPECT_EQ(murmex_get_segment(session.get(), i, &seg), MURMEX_STATUS_OK);
        r.segments.push_back(seg);
        r.segment_texts.emplace_back(seg.text);
    }
    for (int i = 0; i < murmex_n_speaker_segments(session.get()); ++i) {
        murmex_speaker_segment sp;
        murmex_speaker_segment_init(&sp);
        EXPECT_EQ(murmex_get_speaker_segment(session.get(), i, &sp), MURMEX_STATUS_OK);
        r.speakers.push_back(sp);
    }
    return r;
}

TEST(ParakeetMultitalker, EmbeddedDiarizerLoadsWithItsOwnFrontEnd) {
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(diarizing_fixture(), status, stored_stream_settings);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const pk::ParakeetModel & m = internals(model);
    ASSERT_NE(m.diarizer, nullptr);
    ASSERT_NE(m.diarizer_frontend, nullptr);
    EXPECT_NE(m.diarizer_folded_buffer, nullptr);
    EXPECT_NE(m.diarizer->encoder.layers[0].bn_scale, nullptr);
    EXPECT_TRUE(murmex_model_supports(model.get(), 6));
    // The diarizer reads the host's front-end keys; its frames are not centred.
    EXPECT_EQ(m.diarizer->hp.num_mels, 8);
    EXPECT_TRUE(m.diarizer_frontend->config.ceil_frame_count);
    EXPECT_FALSE(m.frontend->config.ceil_frame_count);
    // Its chunks are the recogniser's: r + 1 frames, no contexts, 1 + 8 r first-chunk mel frames.
    const murmex::sortformer::StreamConfig cfg = pk::multitalker_diarizer_config(m);
    EXPECT_EQ(cfg.chunk_len, 2);
    EXPECT_EQ(cfg.left_context, 0);
    EXPECT_EQ(cfg.right_context, 0);
    EXPECT_EQ(cfg.fifo_len, 188);
    EXPECT_EQ(cfg.spkcache_len, 188);
    EXPECT_EQ(cfg.update_period, 188);
    EXPECT_EQ(cfg.first_chunk_frames, 9);
    EXPECT_EQ(cfg.chunk_overlap_frames, 9);
    EXPECT_EQ(cfg.drop_frames, 2);

    // Declared off: no diarizer, no diarization, and diarize = ON runs one plain pass.
    ModelPtr off = load_fixture(diarizing_fixture(), status, [](GgufWriter & w) {
        stored_stream_settings(w);
        w.set_bool(p + "diarizer.embedded", false);
    });
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    EXPECT_EQ(internals(off).diarizer, nullptr);
    EXPECT_FALSE(murmex_model_supports(off.get(), 6));
    const std::vector<float> audio = audio_of(16000);
    const Transcript plain = run_diarized(off, audio, MURMEX_TIMESTAMPS_AUTO);
    ASSERT_EQ(plain.status, MURMEX_STATUS_OK);
    EXPECT_TRUE(plain.speakers.empty());
    for (const murmex_segment & seg : plain.segments) {
        EXPECT_EQ(seg.speaker_id, 0);
    }

    // On a host without a right context (full attention) the diarizer's chunks have no frames: the
    // diarizer is left out with a warning, diarization is not advertised, and diarize = ON transcribes in
    // one plain pass.
    {
        murmex_test::LogCapture warnings;
        FixtureOptions full_attention = diarizing_fixture();
        full_attention.style = "regular";
        ModelPtr no_right = load_fixture(full_attention, status);
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        EXPECT_TRUE(warnings.contains(MURMEX_LOG_WARN, "embedded diarizer ignored"));
        EXPECT_EQ(internals(no_right).diarizer, nullptr);
        EXPECT_FALSE(murmex_model_supports(no_right.get(), 6));
        const Transcript r = run_diarized(no_right, audio, MURMEX_TIMESTAMPS_AUTO);
        EXPECT_EQ(r.status, MURMEX_STATUS_OK);
        EXPECT_TRUE(r.speakers.empty());
    }

    // Declared on without the diarizer's keys: the load fails and says which prefix it read.
    murmex_test::LogCapture logs;
    ModelPtr missing = load_fixture(streaming_speaker_fixture(), status, [](GgufWriter & w) {
        w.set_bool(p + "diarizer.embedded", true);
        w.set_str(p + "diarizer.tensor_prefix", "spk.");
    });
    EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(missing, nullptr);
    EXPECT_TRUE(logs.contains("embedded diarizer under \"spk.\" failed to load"));
}

// The real diarizer feeds the passes: speakers 0 and 2 on every frame give two passes whose segments
// carry ids 1 and 3, and speaker segments over the whole audio.
TEST(ParakeetMultitalker, MurmexRunWithTheEmbeddedDiarizer) {
    ScopedEnv mode("MURMEX_MULTITALKER_MODE", nullptr);
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(diarizing_fixture(), status, stored_stream_settings);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const pk::ParakeetModel & m = internals(model);
    const std::vector<float> audio = audio_of(24000);
    const int64_t duration_ms = 1500;
    for (const char * offline : {"1", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(offline != nullptr ? "offline passes" : "streaming passes");
        ScopedEnv passes("MURMEX_MULTITALKER_OFFLINE", offline);
        const Transcript r = run_diarized(model, audio, MURMEX_TIMESTAMPS_AUTO);
        ASSERT_EQ(r.status, MURMEX_STATUS_OK);
        EXPECT_EQ(r.timestamp_kind, MURMEX_TIMESTAMPS_TOKEN);
        ASSERT_EQ(r.speakers.size(), 2u);
        EXPECT_EQ(r.speakers[0].speaker_id, 1);
        EXPECT_EQ(r.speakers[1].speaker_id, 3);
        for (const murmex_speaker_segment & sp : r.speakers) {
            EXPECT_EQ(sp.t0_ms, 0);
            EXPECT_GE(sp.t1_ms, duration_ms - 80);
            EXPECT_LE(sp.t1_ms, duration_ms + 80);
            EXPECT_TRUE(std::isnan(sp.p));
        }
        ASSERT_FALSE(r.segments.empty());
        for (const murmex_segment & seg : r.segments) {
            EXPECT_TRUE(seg.speaker_id == 1 || seg.speaker_id == 3) << seg.speaker_id;
            EXPECT_LE(seg.t0_ms, seg.t1_ms);
            EXPECT_LE(seg.t1_ms, duration_ms + 160);
        }

        const Transcript segments = run_diarized(model, audio, MURMEX_TIMESTAMPS_SEGMENT);
        ASSERT_EQ(segments.status, MURMEX_STATUS_OK);
        EXPECT_EQ(segments.timestamp_kind, MURMEX_TIMESTAMPS_SEGMENT);
        EXPECT_EQ(segments.words, 0);
        EXPECT_EQ(segments.segment_texts, r.segment_texts);
        const Transcript none = run_diarized(model, audio, MURMEX_TIMESTAMPS_NONE);
        ASSERT_EQ(none.status, MURMEX_STATUS_OK);
        for (const murmex_segment & seg : none.segments) {
            EXPECT_EQ(seg.t0_ms, 0);
            EXPECT_EQ(seg.t1_ms, 0);
        }
    }

    // An offline pass of the merged result is run_single with the SpeakerInput the diarizer's
    // probabilities give: speaker 0 at 0.9 everywhere, speaker 2 as its background.
    ScopedEnv passes("MURMEX_MULTITALKER_OFFLINE", "1");
    const Transcript merged = run_diarized(model, audio, MURMEX_TIMESTAMPS_AUTO);
    SessionPtr session = new_session(model);
    pk::ParakeetSession & s = parakeet_session(session);
    const int frames = static_cast<int>((audio.size() + 1279) / 1280);
    pk::SpeakerInput in;
    in.probs.assign(static_cast<size_t>(frames), 0.9f);
    in.background.assign(static_cast<size_t>(frames), 1.0f);
    for (int f = 0; f <= frames; ++f) {
        in.frames.push_back(f);
    }
    const murmex_run_params rp = run_params();
    ASSERT_EQ(pk::run_single(s, m, audio.data(), static_cast<int>(audio.size()), &rp, &in), MURMEX_STATUS_OK);
    std::vector<std::string> first_speaker;
    for (size_t i = 0; i < merged.segments.size(); ++i) {
        if (merged.segments[i].speaker_id == 1) {
            first_speaker.push_back(merged.segment_texts[i]);
        }
    }
    ASSERT_EQ(first_speaker.size(), 1u);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(first_speaker[0], s.segments[0].text);
    EXPECT_FALSE(s.segments[0].text.empty());
}

TEST(ParakeetMultitalker, RunRefusalsAndTheStreamingNotice) {
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(diarizing_fixture(), status, stored_stream_settings);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const std::vector<float> audio = audio_of(8000);
    murmex_run_params rp = run_params();
    rp.diarize = MURMEX_TRISTATE_ON;
    {
        // An abort before the diarizer runs.
        SessionPtr session = new_session(model);
        pk::ParakeetSession & s = parakeet_session(session);
        s.abort_callback = [](void *) { return 1; };
        EXPECT_EQ(pk::run_multitalker(s, internals(model), audio.data(), static_cast<int>(audio.size()), rp),
                  MURMEX_STATUS_ABORTED);
        EXPECT_EQ(s.aborted, 1);
    }
    {
        // A model without a diarizer.
        ModelPtr plain = load_fixture(streaming_speaker_fixture(), status, stored_stream_settings);
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        SessionPtr session = new_session(plain);
        murmex_test::LogCapture logs;
        EXPECT_EQ(pk::run_multitalker(parakeet_session(session), internals(plain), audio.data(),
                                      static_cast<int>(audio.size()), rp),
                  MURMEX_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(logs.contains("model has no embedded diarizer"));
    }
    {
        // A stream with diarize on decodes one speaker and says so.
        SessionPtr session = new_session(model);
        murmex_test::LogCapture logs;
        murmex_parakeet_stream_ext ext;
        murmex_parakeet_stream_ext_init(&ext);
        EXPECT_EQ(begin_stream(session, &ext, &rp), MURMEX_STATUS_OK);
        EXPECT_TRUE(logs.contains("diarize=ON is not yet supported on the streaming API"));
    }
}

// Two espeak-ng voices, the second entering while the first still speaks, through murmex_run with
// diarize on. The diarizer's speaker head is scripted, so this checks the whole road (both front ends,
// the diarizer, the passes and the merge) on real speech, offline and streaming.
TEST(ParakeetMultitalker, TwoVoicesThroughMurmexRun) {
    ScopedEnv mode("MURMEX_MULTITALKER_MODE", nullptr);
    const std::vector<float> audio = read_pcm16_wav(std::string(PARAKEET_TEST_DATA) + "/two_voices.wav");
    ASSERT_GT(audio.size(), 60000u);
    murmex_status status = MURMEX_STATUS_OK;
    FixtureOptions o = diarizing_fixture();
    o.diarizer_probs = {0.2f, 0.95f, 0.1f, 0.7f};
    ModelPtr model = load_fixture(o, status, stored_stream_settings);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const int64_t duration_ms = static_cast<int64_t>(audio.size()) / 16;
    for (const char * offline : {"1", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(offline != nullptr ? "offline passes" : "streaming passes");
        ScopedEnv passes("MURMEX_MULTITALKER_OFFLINE", offline);
        const Transcript r = run_diarized(model, audio, MURMEX_TIMESTAMPS_WORD);
        ASSERT_EQ(r.status, MURMEX_STATUS_OK);
        ASSERT_EQ(r.speakers.size(), 2u);
        EXPECT_EQ(r.speakers[0].speaker_id, 2);
        EXPECT_EQ(r.speakers[1].speaker_id, 4);
        ASSERT_FALSE(r.segments.empty());
        std::string joined;
        for (size_t i = 0; i < r.segments.size(); ++i) {
            EXPECT_TRUE(r.segments[i].speaker_id == 2 || r.segments[i].speaker_id == 4);
            EXPECT_LE(r.segments[i].t1_ms, duration_ms + 160);
            if (i > 0) {
                EXPECT_LE(r.segments[i - 1].t0_ms, r.segments[i].t0_ms);
            }
            if (!r.segment_texts[i].empty()) {
                joined += (joined.empty() ? "" : " ") + r.segment_texts[i];
            }
        }
        EXPECT_EQ(r.text, joined);
    }
}

} // namespace
