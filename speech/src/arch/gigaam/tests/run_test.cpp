// Runs of the GigaAM family on small models: the encoder graph's shapes and roads, the front end's frame
// counts, the batch against single runs, the fallback, and the run's edge cases.

#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/frontend.h"
#include "arch/gigaam/gigaam.h"
#include "small_model.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cmath>
#include <string>
#include <vector>

namespace gigaam_test {
namespace {

using murmex::gigaam::GigaamModel;
using murmex::gigaam::GigaamSession;

// Loaded's counterpart for a generated model: it writes and loads the description, then opens a
// session with the given thread count. status keeps the first failure. Both accessors cast without
// a check and dereference, so they are valid only once status is OK.
struct Session {
    explicit Session(const SmallModel & spec, int threads = 1) {
        status = load_small(spec, &model);
        if (status == MURMEX_STATUS_OK) {
            murmex_session_params params;
            murmex_session_params_init(&params);
            params.n_threads = threads;
            status = murmex_session_init(model, &params, &session);
        }
    }
    ~Session() {
        murmex_session_free(session);
        murmex_model_free(model);
    }
    GigaamSession & s() const { return *static_cast<GigaamSession *>(session); }
    const GigaamModel & m() const { return *static_cast<const GigaamModel *>(model); }
    murmex_model * model = nullptr;
    murmex_session * session = nullptr;
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
};

// A few seconds of speech-like sound: the golden speech repeated under a slow tone.
std::vector<float> audio_of(double seconds, int rate = 16000) {
    // The reference file is read on the first call only. floats() returns a copy, so the temporary
    // Golden may close the file straight away.
    static const std::vector<float> speech = Golden().floats("audio");
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i) {
        // The tone does not line up with the repeats, so two passes over the same speech still
        // differ.
        out[i] = speech[i % speech.size()] + 0.05f * std::sin(0.01f * static_cast<float>(i));
    }
    return out;
}

TEST(GigaamRun, EncoderGraphShapesMasksAndRoads) {
    SmallModel spec;
    // With three blocks the first, the middle and the last are not all the same one. The indices
    // expected in this test agree with layers / 2 - 1 for the middle: 3 / 2 - 1 = 0 here, and 1 /
    // 2 - 1 = -1, meaning none, for a single block.
    spec.layers = 3;
    Session r(spec);
    ASSERT_EQ(r.status, MURMEX_STATUS_OK);
    const GigaamModel & m = r.m();
    // frames counts mel frames, encoder_frames what is left after two strided convolutions. Each
    // turns n into (n + 1) / 2, so 100 becomes 50 and then 25, while 101 becomes 51 and then 26.
    const struct {
        const char * name;
        int32_t frames;
        int32_t batch;
        bool padded;
        const char * backend;
        int64_t encoder_frames;
        bool masks;
        bool flash;
    } cases[] = {
        // Kernel 5, padding 2, stride 2 twice: 9 -> 5 -> 3.
        {"nine frames", 9, 1, false, "CPU", 3, false, false},
        {"a single utterance never has masks", 100, 1, true, "CPU", 25, false, false},
        {"equal lengths have no masks", 100, 2, false, "CPU", 25, false, false},
        {"different lengths have masks", 101, 2, true, "CPU", 26, true, false},
        {"a device road takes flash attention", 40, 1, false, "Metal", 10, false, true},
        {"but not with a key mask", 40, 2, true, "Metal", 10, true, false},
        {"no back-end name", 40, 1, false, nullptr, 10, false, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // no_alloc is true, so the context holds descriptions of tensors and no data. The graph is
        // built but never computed, which is why "Metal" can be passed as a mere name on a machine
        // without that device.
        ggml_init_params params{4u << 20, nullptr, true};
        ggml_context * ctx = ggml_init(params);
        const murmex::gigaam::EncoderGraph g =
            murmex::gigaam::build_encoder_graph(ctx, m.weights, m.hparams, c.frames, c.backend, c.batch, c.padded);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_NE(g.encoded, nullptr);
        EXPECT_EQ(g.encoded->ne[0], 32);
        // Dimension 0 is the model width and dimension 1 is time, so a frame's values are
        // contiguous.
        EXPECT_EQ(g.encoded->ne[1], c.encoder_frames);
        EXPECT_EQ(g.output->ne[0], c.encoder_frames);
        EXPECT_EQ(g.mask_s1 != nullptr, c.masks);
        EXPECT_EQ(g.attn_pad_mask != nullptr, c.masks);
        if (c.masks) {
            // One mask entry per frame after each stride: 101 frames give 102 / 2 = 51 and then
            // 104 / 4 = 26, equal to the encoder length.
            EXPECT_EQ(g.mask_s1->ne[0], (c.frames + 1) / 2);
            EXPECT_EQ(g.mask_s2->ne[0], (c.frames + 3) / 4);
        }
        // The choice depends on two things, the back end's name and the presence of a key mask. It
        // is asked with the mask the graph really has, so a change in when masks are built shows
        // up here.
        EXPECT_EQ(murmex::gigaam::use_flash_attention(c.backend, g.attn_pad_mask != nullptr), c.flash);
        EXPECT_EQ(g.mid_index, 0);
        EXPECT_EQ(g.last_index, 2);
        ggml_free(ctx);
    }
    // One block: no mid block, and block 0 is the last.
    SmallModel one;
    one.layers = 1;
    Session single(one);
    ASSERT_EQ(single.status, MURMEX_STATUS_OK);
    ggml_init_params params{4u << 20, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    const auto g = murmex::gigaam::build_encoder_graph(ctx, single.m().weights, single.m().hparams, 20, "CPU", 1, false);
    EXPECT_EQ(g.mid_index, -1);
    EXPECT_EQ(g.mid_out, nullptr);
    EXPECT_EQ(g.last_index, 0);
    EXPECT_EQ(g.last_out, g.block0_out);
    // Zero frames must yield an empty result, with a null graph for the caller to test, rather
    // than a graph with empty tensors.
    EXPECT_EQ(murmex::gigaam::build_encoder_graph(ctx, single.m().weights, single.m().hparams, 0, "CPU", 1, false)
                  .graph,
              nullptr);
    ggml_free(ctx);
}

TEST(GigaamRun, FrontEndFrameCountsAndClamp) {
    Session r(SmallModel{});
    ASSERT_EQ(r.status, MURMEX_STATUS_OK);
    const murmex::gigaam::Frontend & fe = r.m().frontend;
    // The cases sit on both sides of each step. 48 samples fill one window and 47 fill none; 95
    // samples give 47 / 16 + 1 = 3 frames, and one more sample gives 48 / 16 + 1 = 4.
    const struct {
        int64_t samples;
        murmex_status status;
        int32_t frames;
    } cases[] = {
        {48, MURMEX_STATUS_OK, 1},
        {47, MURMEX_STATUS_INVALID_ARGUMENT, 0},
        {48 + 3 * 16 - 1, MURMEX_STATUS_OK, 3}, // the tail shorter than a hop is dropped
        {48 + 3 * 16, MURMEX_STATUS_OK, 4},
    };
    // 200 samples are more than the longest case reads (96), so one buffer serves them all.
    const std::vector<float> silence(200, 0.0f);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<float> mel;
        int32_t frames = 0;
        // Eight threads exceed the number of frames in these cases, and zero must work as well.
        // mel is reused between the calls, so its size check also proves that each call sets the
        // size anew.
        for (const int32_t threads : {1, 8, 0}) {
            EXPECT_EQ(murmex::gigaam::compute_log_mel(fe, silence.data(), c.samples, mel, &frames, threads), c.status);
            if (c.status == MURMEX_STATUS_OK) {
                EXPECT_EQ(frames, c.frames);
                ASSERT_EQ(mel.size(), static_cast<size_t>(16 * c.frames));
                // Silence clamps to ln(1e-9).
                EXPECT_NEAR(mel[0], -20.7233f, 1e-3f);
            }
        }
    }
    std::vector<float> mel;
    int32_t frames = 0;
    // A null buffer is refused even though the stated count would be long enough.
    EXPECT_EQ(murmex::gigaam::compute_log_mel(fe, nullptr, 100, mel, &frames, 1), MURMEX_STATUS_INVALID_ARGUMENT);
    // The first frame starts at sample 0 and the second a hop later: an impulse at sample 8 lights only
    // the first, and so strongly that it clamps at ln(1e9).
    std::vector<float> impulse(48 + 16, 0.0f);
    // The frames cover samples 0 to 47 and 16 to 63, so sample 8 lies outside the second.
    impulse[8] = 1e6f;
    ASSERT_EQ(murmex::gigaam::compute_log_mel(fe, impulse.data(), 48 + 16, mel, &frames, 2), MURMEX_STATUS_OK);
    ASSERT_EQ(frames, 2);
    EXPECT_FLOAT_EQ(mel[0], std::log(1e9f));
    // Neighbouring entries are consecutive frames of one band. With the bands side by side, mel[1]
    // would be band 1 of the first frame, which the impulse lights as well.
    EXPECT_NEAR(mel[1], -20.7233f, 1e-3f);
    // Threads deal frames cyclically; the result is the same for any count.
    const std::vector<float> audio = audio_of(0.1);
    // 1600 samples make 98 frames, which five threads cannot share evenly. The comparison is
    // exact, without a tolerance, so a frame's values may not depend on which thread computed it
    // or on what that thread did before.
    std::vector<float> one;
    std::vector<float> many;
    ASSERT_EQ(murmex::gigaam::compute_log_mel(fe, audio.data(), static_cast<int64_t>(audio.size()), one, &frames, 1),
              MURMEX_STATUS_OK);
    ASSERT_EQ(murmex::gigaam::compute_log_mel(fe, audio.data(), static_cast<int64_t>(audio.size()), many, &frames, 5),
              MURMEX_STATUS_OK);
    EXPECT_EQ(one, many);
}

// The block matrices in Q8_0 are kept repacked for the product kernels; the run reads them only through
// products, so it lands within the rounding of the float model's run (1.5e-2 here; a misread layout is O(1)).
TEST(GigaamRun, QuantisedBlocksRunLikeTheFloatModel) {
    SmallModel quantised;
    for (int i = 0; i < quantised.layers; ++i) {
        // These names must match the tensor names in the file, such as
        // "enc.blocks.0.attn.linear_q.weight". Both feed-forward layers and the four attention
        // matrices of each block are changed; the convolution kernels are not, since the loader
        // refuses quantised ones.
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * name : {"ff1.linear1", "ff1.linear2", "ff2.linear1", "ff2.linear2", "attn.linear_q",
                                  "attn.linear_k", "attn.linear_v", "attn.linear_out"}) {
            quantised.types[p + name + ".weight"] = GGML_TYPE_Q8_0;
        }
    }
    Session f32(SmallModel{}, 2);
    Session q8(quantised, 2);
    ASSERT_EQ(f32.status, MURMEX_STATUS_OK);
    ASSERT_EQ(q8.status, MURMEX_STATUS_OK);
    // Whether ggml repacks depends on the processor, so the buffer's name is checked only where
    // both features are present. The comparison of the two runs below applies everywhere.
    if (ggml_cpu_has_avx2() && ggml_cpu_has_f16c()) {
        EXPECT_STREQ(ggml_backend_buffer_name(q8.m().weights.blocks[0].q_w->buffer), "CPU_REPACK");
    }
    const std::vector<float> audio = audio_of(3.0);
    ASSERT_EQ(murmex_run(f32.session, audio.data(), static_cast<int>(audio.size()), nullptr), MURMEX_STATUS_OK);
    ASSERT_EQ(murmex_run(q8.session, audio.data(), static_cast<int>(audio.size()), nullptr), MURMEX_STATUS_OK);
    ASSERT_EQ(q8.s().encoded.size(), f32.s().encoded.size());
    // The bound leaves room above the usual rounding, yet stays far below the error of a wrongly
    // read matrix.
    EXPECT_LT(relative_error(q8.s().encoded, f32.s().encoded), 5e-2);
}

TEST(GigaamRun, BatchEqualsSingleRuns) {
    for (const char * kind : {"rnnt", "ctc"}) {
        SCOPED_TRACE(kind);
        SmallModel spec;
        spec.head_kind = kind;
        Session r(spec, 2);
        ASSERT_EQ(r.status, MURMEX_STATUS_OK);
        const std::vector<float> a = audio_of(3.0);
        const std::vector<float> b = audio_of(5.0);
        std::vector<std::vector<float>> single_rows;
        std::vector<std::vector<murmex::TokenResult>> single_tokens;
        for (const auto * audio : {&a, &b}) {
            ASSERT_EQ(murmex_run(r.session, audio->data(), static_cast<int>(audio->size()), nullptr), MURMEX_STATUS_OK);
            // Copied at once, because the next run on this session replaces its results.
            single_rows.push_back(r.s().encoded);
            single_tokens.push_back(r.s().tokens);
        }
        const float * samples[] = {a.data(), b.data()};
        const int counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
        murmex_run_params params;
        murmex_run_params_init(&params);
        // run_batch is called directly, so the results of the single runs are cleared by hand
        // first.
        r.s().clear_results();
        ASSERT_EQ(murmex::gigaam::run_batch(r.session, samples, counts, 2, params), MURMEX_STATUS_OK);
        ASSERT_EQ(r.s().batch_results.size(), 2u);
        // The shorter one is padded; its encoder length is ceil(frames / 4).
        const size_t rows_a = single_rows[0].size() / 32;
        EXPECT_EQ(rows_a, static_cast<size_t>((((a.size() - 48) / 16 + 1) + 3) / 4));
        // Every utterance takes as much room as the longest. Here 5 s give 1250 rows, so the
        // second utterance starts at 1250 * 32 = 40000.
        const size_t stride = single_rows[1].size();
        const std::vector<float> & batch = r.s().encoded;
        ASSERT_EQ(batch.size(), 2 * stride);
        // Only the shorter utterance's own 750 rows are compared; the 500 after them are padding,
        // whose values are not part of the result.
        EXPECT_LT(relative_error(std::vector<float>(batch.begin(), batch.begin() + static_cast<long>(rows_a * 32)),
                                 single_rows[0]),
                  1e-4);
        EXPECT_LT(relative_error(std::vector<float>(batch.begin() + static_cast<long>(stride), batch.end()),
                                 single_rows[1]),
                  1e-4);
        for (size_t i = 0; i < 2; ++i) {
            const murmex::UtteranceResult & u = r.s().batch_results[i];
            EXPECT_EQ(u.status, MURMEX_STATUS_OK);
            ASSERT_EQ(u.tokens.size(), single_tokens[i].size()) << i;
            for (size_t k = 0; k < u.tokens.size(); ++k) {
                EXPECT_EQ(u.tokens[k].id, single_tokens[i][k].id);
                EXPECT_EQ(u.tokens[k].t0_ms, single_tokens[i][k].t0_ms);
            }
            // Tokens must start within the utterance's own length. For the shorter one that is
            // below 40 * 750 = 30000 ms, so a decoder that ran on into the padding would be
            // caught.
            if (!u.tokens.empty()) {
                EXPECT_LT(u.tokens.back().t0_ms, 40 * static_cast<int64_t>(i == 0 ? rows_a : stride / 32));
            }
        }
    }
}

TEST(GigaamRun, BatchFallsBackToSingleRunsOnAnEmptyUtterance) {
    Session r(SmallModel{}, 2);
    ASSERT_EQ(r.status, MURMEX_STATUS_OK);
    const std::vector<float> a = audio_of(0.5);
    // The same audio stands on both sides of the empty entry, so the two outer results can be
    // compared with each other.
    const float * samples[] = {a.data(), nullptr, a.data()};
    const int counts[] = {static_cast<int>(a.size()), 0, static_cast<int>(a.size())};
    murmex_run_params params;
    murmex_run_params_init(&params);
    // The call as a whole succeeds; the failure is reported only in the entry of the utterance
    // concerned, which keeps its place so that results still line up with inputs.
    ASSERT_EQ(murmex::gigaam::run_batch(r.session, samples, counts, 3, params), MURMEX_STATUS_OK);
    ASSERT_EQ(r.s().batch_results.size(), 3u);
    EXPECT_EQ(r.s().batch_results[0].status, MURMEX_STATUS_OK);
    EXPECT_EQ(r.s().batch_results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(r.s().batch_results[1].has_result);
    EXPECT_EQ(r.s().batch_results[2].status, MURMEX_STATUS_OK);
    // Equal text shows that the failed utterance left nothing in the session that changes the next
    // one.
    EXPECT_EQ(r.s().batch_results[0].text, r.s().batch_results[2].text);
    // A batch of no utterances is an error, not an empty success.
    EXPECT_EQ(murmex::gigaam::run_batch(r.session, samples, counts, 0, params), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(GigaamRun, RunEdgeCases) {
    Session r(SmallModel{});
    ASSERT_EQ(r.status, MURMEX_STATUS_OK);
    // One sample short of the 48-sample window, so not even one frame exists.
    const std::vector<float> short_audio(47, 0.1f);
    EXPECT_EQ(murmex_run(r.session, short_audio.data(), 47, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);

    // Abort before any work.
    r.s().abort_callback = [](void *) { return 1; };
    const std::vector<float> audio = audio_of(0.3);
    EXPECT_EQ(murmex::gigaam::run(r.session, audio.data(), static_cast<int>(audio.size()), murmex_run_params{}),
              MURMEX_STATUS_ABORTED);
    EXPECT_EQ(r.s().aborted, 1);
    r.s().abort_callback = nullptr;

    // No blocks: the model loads, every run fails for want of "rnnt.encoded".
    SmallModel empty;
    empty.layers = 0;
    Session none(empty);
    ASSERT_EQ(none.status, MURMEX_STATUS_OK);
    // Created after the model has loaded, so it records only lines from the runs.
    LogLines log;
    EXPECT_EQ(murmex_run(none.session, audio.data(), static_cast<int>(audio.size()), nullptr),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("gigaam: rnnt.encoded missing"));
    const float * samples[] = {audio.data(), audio.data()};
    // The second entry reads the first 100 samples of the same buffer. Both counts reach a full
    // window, so neither is refused for its length, and their difference makes this a padded
    // batch. The error has to come back as the status of the whole call.
    const int counts[] = {static_cast<int>(audio.size()), 100};
    murmex_run_params params;
    murmex_run_params_init(&params);
    EXPECT_EQ(murmex::gigaam::run_batch(none.session, samples, counts, 2, params), MURMEX_STATUS_GGUF_LOAD_ERROR);
}

TEST(GigaamRun, LongAudioWarnsAndStillTranscribes) {
    // At a stated rate of 1000 Hz, 30000 samples are 30 s of audio for the warning.
    SmallModel spec;
    spec.edit = [](test_support::GgufWriter & w) { w.set_u32("stt.frontend.sample_rate", 1000); };
    Session r(spec, 2);
    ASSERT_EQ(r.status, MURMEX_STATUS_OK);
    // 25000 samples at 1000 Hz are exactly 25.0 s, which must not warn: the limit itself still
    // counts as inside the window.
    for (const auto & [samples, warns] : {std::pair{30000, true}, std::pair{25000, false}}) {
        SCOPED_TRACE(samples);
        // audio_of multiplies by 16000, so this division makes it return exactly the wanted number
        // of samples, whatever rate the model states.
        const std::vector<float> audio = audio_of(samples / 16000.0);
        LogLines log;
        ASSERT_EQ(murmex_run(r.session, audio.data(), samples, nullptr), MURMEX_STATUS_OK);
        EXPECT_EQ(log.contains("gigaam run: audio is 30.0 s, beyond the ~25 s window"), warns);
        // The line above fixes the wording with its duration. This shorter match is needed for the
        // 25 s case, where a warning naming another duration would slip past the first check.
        EXPECT_EQ(log.contains("beyond the ~25 s window"), warns);
        // The length brings a warning and nothing more; a result must be there in both cases.
        EXPECT_EQ(r.s().has_result, 1);
    }
}

} // namespace
} // namespace gigaam_test
