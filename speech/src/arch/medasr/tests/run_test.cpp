// Runs and greedy CTC decoding of the MedASR family: the decoding rules by table, the run on the
// reference model against transformers, and the run's edge cases on the small fixture.

#include "arch/medasr/decode.h"
#include "arch/medasr/encoder_graph.h"
#include "arch/medasr/medasr.h"
#include "core/arch_ops.h"
#include "small_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <gguf.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace medasr_test {
namespace {

// One row per frame with a single high value at its argmax.
std::vector<float> rows_of(const std::vector<int32_t> & argmax, int32_t vocab) {
    std::vector<float> logits(argmax.size() * static_cast<size_t>(vocab), 0.0f);
    for (size_t t = 0; t < argmax.size(); ++t) {
        logits[t * static_cast<size_t>(vocab) + static_cast<size_t>(argmax[t])] = 1.0f;
    }
    return logits;
}

// Runs greedy_ctc on hand-made score tables, comparing both the emitted ids and the frame at which
// each one starts. A failing row is identified by its name through the scoped trace.
TEST(MedAsrDecode, GreedyCtcRules) {
    // Each row gives the blank id, the best id of each frame, and the expected ids with their
    // start frames. In the first row, 7 at frame 0 is emitted, frame 1 repeats it, the 0 at frame
    // 2 is the blank, so the 7 at frame 3 counts as new, and the two 9s collapse into one at frame
    // 4. That gives ids 7, 7, 9 at frames 0, 3, 4.
    const struct {
        const char * name;
        int32_t blank;
        std::vector<int32_t> argmax;
        std::vector<int32_t> ids;
        std::vector<int32_t> frames;
    } cases[] = {
        {"repeat after a blank is emitted again", 0, {7, 7, 0, 7, 9, 9}, {7, 7, 9}, {0, 3, 4}},
        {"reserved ids are dropped", 0, {2, 2, 5}, {5}, {2}},
        {"a reserved id breaks a repeat", 0, {5, 2, 5}, {5, 5}, {0, 2}},
        {"id 0 emitted when not the blank", 5, {5, 0, 0, 5}, {0}, {1}},
        {"all blank", 0, {0, 0, 0}, {}, {}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // The width of 12 must stay above the largest id in the table, which is 9, because rows_of
        // writes at that column without a bounds check.
        const std::vector<float> logits = rows_of(c.argmax, 12);
        // Both outputs start with a stray 99, so a decoder that appended to its output vectors
        // instead of replacing their contents would fail every row.
        std::vector<int32_t> ids{99};
        std::vector<int32_t> frames{99};
        murmex::medasr::greedy_ctc(logits.data(), 12, static_cast<int32_t>(c.argmax.size()), c.blank, ids,
                                   frames);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(frames, c.frames);
    }
    // The first of equal maxima wins.
    const std::vector<float> tie = {0.0f, 0.0f, 0.0f, 0.0f, 3.0f, 3.0f};
    // Columns 4 and 5 of the single frame both hold 3.0. Taking the later maximum would give 5
    // instead of 4.
    std::vector<int32_t> ids;
    std::vector<int32_t> frames;
    murmex::medasr::greedy_ctc(tie.data(), 6, 1, 0, ids, frames);
    EXPECT_EQ(ids, std::vector<int32_t>{4});
}

// Loads a model on the CPU backend and opens a session on it. The first step that fails leaves its
// code in status and the session pointer stays null, so a test has to assert status before it
// touches session.
struct RunModel {
    explicit RunModel(const std::string & path, int n_threads = 1) {
        murmex_model_load_params load;
        murmex_model_load_params_init(&load);
        load.backend = MURMEX_BACKEND_CPU;
        status = murmex_model_load_file(path.c_str(), &load, &model);
        if (status == MURMEX_STATUS_OK) {
            murmex_session_params params;
            murmex_session_params_init(&params);
            params.n_threads = n_threads;
            status = murmex_session_init(model, &params, &session);
        }
    }
    ~RunModel() {
        // The session was created from the model, so it is released first.
        murmex_session_free(session);
        murmex_model_free(model);
    }
    murmex_model * model = nullptr;
    murmex_session * session = nullptr;
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
};

// Holds the reference file with the audio, the expected text and the per-frame values that the run
// is compared with.
struct RunGolden {
    RunGolden() {
        // With the first field (no_alloc) false and a context pointer given, gguf reads the tensor
        // data into a new ggml context stored in data, which is what lets values read straight
        // from t->data.
        gguf_init_params params{false, &data};
        gguf = gguf_init_from_file((std::string(MEDASR_GOLDEN_DIR) + "/reference.gguf").c_str(), params);
    }
    ~RunGolden() {
        // The key/value part and the tensor context are separate allocations, and gguf_free does
        // not release the second one.
        gguf_free(gguf);
        ggml_free(data);
    }
    // Copies a whole tensor into a vector. The element type is taken on trust from T, so it must
    // match the stored type, and the name must exist in the file.
    template <typename T> std::vector<T> values(const char * name) const {
        const ggml_tensor * t = ggml_get_tensor(data, name);
        const T * p = static_cast<const T *>(t->data);
        return std::vector<T>(p, p + ggml_nelements(t));
    }
    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
};

// Runs the reference model through the public entry point and checks the text, then rebuilds the
// expected tokens from the reference's per-frame best ids and compares ids, times and result
// flags.
TEST(MedAsrRun, TranscribesLikeLasrForCTC) {
    RunModel m(std::string(MEDASR_GOLDEN_DIR) + "/small.gguf");
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    RunGolden g;
    const std::vector<float> audio = g.values<float>("audio");
    ASSERT_EQ(murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr), MURMEX_STATUS_OK);
    const std::string want = gguf_get_val_str(g.gguf, gguf_find_key(g.gguf, "text"));
    EXPECT_EQ(std::string(murmex_full_text(m.session)), want);

    // Emitted ids where every frame's top-two margin is clear of rounding.
    const std::vector<int32_t> argmax = g.values<int32_t>("argmax");
    const std::vector<float> margin = g.values<float>("margin");
    // A frame whose two best scores lie within 0.001 of each other could pick a different id
    // through rounding alone, which would make the exact comparison below meaningless.
    bool clear = true;
    for (const float d : margin) {
        clear = clear && d > 1e-3f;
    }
    std::vector<int32_t> want_ids;
    std::vector<int32_t> want_frames;
    // No id is negative, so the first frame can never look like a repeat.
    int32_t prev = -1;
    for (size_t t = 0; t < argmax.size(); ++t) {
        // A separate statement of the collapse rule, so that greedy_ctc is not checked against
        // itself. Ids 0 to 3 are left out, and an id is kept only when it differs from the frame
        // before.
        if (argmax[t] != prev && argmax[t] > 3) {
            want_ids.push_back(argmax[t]);
            want_frames.push_back(static_cast<int32_t>(t));
        }
        // Updated on skipped frames too. For 7, 0, 7 the second 7 is therefore compared with 0 and
        // kept.
        prev = argmax[t];
    }
    const auto & session = *m.session;
    ASSERT_TRUE(clear);
    // This has to stop the test on a mismatch, because the loop indexes session.tokens by the
    // expected count.
    ASSERT_EQ(session.tokens.size(), want_ids.size());
    for (size_t i = 0; i < want_ids.size(); ++i) {
        EXPECT_EQ(session.tokens[i].id, want_ids[i]);
        // A token covers exactly one encoder frame of 40 ms, however many frames repeat it. One
        // that starts at frame 3 runs from 120 to 160 ms.
        EXPECT_EQ(session.tokens[i].t0_ms, 40 * want_frames[i]);
        EXPECT_EQ(session.tokens[i].t1_ms, 40 * want_frames[i] + 40);
        EXPECT_EQ(session.tokens[i].word_index, -1);
    }
    EXPECT_EQ(session.returned_timestamp_kind, MURMEX_TIMESTAMPS_TOKEN);
    EXPECT_EQ(session.has_result, 1);
}

// Collects log lines while it is alive by registering itself as the library's log callback. The
// registered pointer is this object's address, hence the deleted copies, and the destructor
// removes the callback so that it cannot fire on a dead object. Lifetimes must not overlap, since
// the end of either object clears the callback for both.
class RunLogLines {
public:
    RunLogLines() { murmex_log_set(&RunLogLines::keep, this); }
    ~RunLogLines() { murmex_log_set(nullptr, nullptr); }
    RunLogLines(const RunLogLines &) = delete;
    RunLogLines & operator=(const RunLogLines &) = delete;
    // Matches any part of a line, so a test need not spell out prefixes or line endings.
    bool contains(const std::string & part) const {
        for (const std::string & l : lines) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> lines;

private:
    // Static because the callback is a plain function pointer; self is the this pointer that the
    // constructor registered.
    static void keep(int, const char * text, void * self) {
        static_cast<RunLogLines *>(self)->lines.emplace_back(text);
    }
};

// Writes the fixture to the temporary directory and returns its path. The process id separates
// test processes running at the same time and the counter separates calls within one process. A
// failed write is recorded without stopping here, and the caller, who also deletes the file, then
// stops at its own status check.
std::string write_small(SmallModel spec) {
    static int counter = 0;
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("medasr-run-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".gguf"))
            .string();
    std::string why;
    EXPECT_TRUE(spec.write(path, why)) << why;
    return path;
}

TEST(MedAsrRun, WarnsBeyondTheRotaryRangeAndRefusesShortAudio) {
    SmallModel spec;
    // Set well below the 249 encoder frames of the audio below, so that the warning has to appear.
    spec.max_pos_emb = 100;
    const std::string path = write_small(spec);
    RunModel m(path, 2);
    // Removed before the status check, so the file does not stay behind when loading fails.
    std::filesystem::remove(path);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    // 1000 mel frames: 399 + 999 × 160 samples; 499 then 249 encoder frames.
    std::vector<float> audio(400 + 999 * 160);
    // A repeatable signal instead of silence: the remainder runs from 0 to 199, so samples lie
    // between -0.05 and 0.0495. Sample 1, for example, has remainder 119 and becomes 0.0095.
    for (size_t i = 0; i < audio.size(); ++i) {
        audio[i] = 0.1f * static_cast<float>((i * 7919) % 200) / 200.0f - 0.05f;
    }
    {
        RunLogLines log;
        ASSERT_EQ(murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr),
                  MURMEX_STATUS_OK);
        // Going beyond the range is only a warning, as the run above still returned OK. The length
        // is 160240 samples, or 10.015 s at 16 kHz, printed as 10.0.
        EXPECT_TRUE(log.contains("audio is 10.0 s (249 encoder frames), beyond the 100-frame RoPE range"));
        const std::string raw = m.session->raw_text;
        const std::string full = murmex_full_text(m.session);
        // Random weights give unpredictable text, so only the relation is checked: the public text
        // is the raw text without one leading space.
        EXPECT_EQ(full, !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw);
    }
    // Created only after the first collector has left its scope, whose destructor would otherwise
    // have switched this one off.
    RunLogLines log;
    // One sample less than the 400-sample window. Such input is refused as an invalid argument and
    // without any log line.
    EXPECT_EQ(murmex_run(m.session, audio.data(), 399, nullptr), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.lines.empty());
}

// Calls commit_results directly with a tiny vocabulary, so the text rules are tested without a
// model. The same session is used for all three calls, which also shows that each result replaces
// the one before.
TEST(MedAsrRun, LeadingSpaceRule) {
    murmex::Tokenizer vocab;
    vocab.kind = murmex::tokenizer_kind_marked;
    vocab.pieces = {"<pad>", "</s>", "<unk>", "\u2581", "\u2581word", "\u2581\u2581two"};
    murmex_session s;
    murmex::medasr::commit_results(s, vocab, {4}, {2});
    EXPECT_EQ(s.raw_text, " word");
    EXPECT_EQ(s.text, "word");
    ASSERT_EQ(s.tokens.size(), 1u);
    // The token keeps its piece with the marker unchanged; only the joined text turns the marker
    // into a space. Its start is frame 2 times 40 ms, or 80.
    EXPECT_EQ(s.tokens[0].text, "\u2581word");
    EXPECT_EQ(s.tokens[0].t0_ms, 80);
    // Piece 5 starts with two markers, giving two spaces, of which only one is removed.
    murmex::medasr::commit_results(s, vocab, {5}, {0});
    EXPECT_EQ(s.raw_text, "  two");
    EXPECT_EQ(s.text, " two");
    // An empty transcript is still a result: text and tokens from the previous call are cleared
    // while has_result stays 1.
    murmex::medasr::commit_results(s, vocab, {}, {});
    EXPECT_EQ(s.text, "");
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.returned_timestamp_kind, MURMEX_TIMESTAMPS_TOKEN);
}

} // namespace
} // namespace medasr_test

namespace medasr_test {
namespace {

std::vector<float> noise(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential step that relies on unsigned wraparound, so a seed gives the same
        // audio on every platform. The upper 24 bits divided by 2^24 lie in [0, 1), which puts
        // samples in [-0.05, 0.05).
        seed = seed * 1664525u + 1013904223u;
        v[i] = 0.1f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    return v;
}

// Samples giving `frames` mel frames of the small model (window 400, hop 160).
size_t samples_for(int frames) {
    // One frame needs a full window and each further frame one more hop, so 300 frames take 400 +
    // 299 × 160 = 48240 samples. frames must be at least 1.
    return 400 + static_cast<size_t>(frames - 1) * 160;
}

struct Single {
    std::vector<int32_t> ids;
    std::vector<float> logits;
};

// Runs one recording through the family's own run function and copies ids and logits out, because
// the next run on the same session overwrites them.
Single single_run(murmex_session * session, const std::vector<float> & audio) {
    const murmex_run_params params{};
    EXPECT_EQ(murmex::medasr::run(session, audio.data(), static_cast<int>(audio.size()), params),
              MURMEX_STATUS_OK);
    Single out;
    for (const auto & t : session->tokens) {
        out.ids.push_back(t.id);
    }
    out.logits = static_cast<murmex::medasr::MedAsrSession *>(session)->logits;
    return out;
}

// Checks that batching changes nothing but speed-related grouping: two recordings run alone and
// then together must give the same ids and nearly the same logits, with equal lengths and with a
// shorter second one.
TEST(MedAsrBatch, BatchedRunsEqualSingleRuns) {
    const std::string path = write_small(SmallModel{});
    RunModel m(path, 2);
    std::filesystem::remove(path);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const struct {
        const char * name;
        int first;
        int second;
    } cases[] = {{"equal lengths", 300, 300}, {"1000 and 600 frames", 1000, 600}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> a = noise(samples_for(c.first), 5);
        const std::vector<float> b = noise(samples_for(c.second), 9);
        const Single sa = single_run(m.session, a);
        const Single sb = single_run(m.session, b);
        const float * samples[] = {a.data(), b.data()};
        const int counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
        // Emptied so that the count of 2 checked below can come only from this call and not from
        // the previous case.
        m.session->batch_results.clear();
        // Through the family's operations table, as the library's callers reach it.
        ASSERT_NE(m.session->model->ops->run_batch, nullptr);
        ASSERT_EQ(m.session->model->ops->run_batch(m.session, samples, counts, 2, murmex_run_params{}),
                  MURMEX_STATUS_OK);
        ASSERT_EQ(m.session->batch_results.size(), 2u);
        const std::vector<float> & batch = static_cast<murmex::medasr::MedAsrSession *>(m.session)->logits;
        // Both items take an equal share of the buffer even when their lengths differ, so item 1
        // starts at offset per.
        const size_t per = batch.size() / 2;
        for (const auto & [index, single] : {std::pair{0, &sa}, std::pair{1, &sb}}) {
            std::vector<int32_t> ids;
            for (const auto & t : m.session->batch_results[static_cast<size_t>(index)].tokens) {
                ids.push_back(t.id);
            }
            EXPECT_EQ(ids, single->ids) << index;
            double worst = 0.0;
            // Bounded by the single run's length, so whatever follows the shorter recording in its
            // share of the batch buffer is not compared.
            for (size_t i = 0; i < single->logits.size(); ++i) {
                worst = std::max(worst, std::fabs(double{batch[static_cast<size_t>(index) * per + i]} -
                                                  single->logits[i]));
            }
            // Ids must match exactly, while logits may differ by rounding, since batched
            // arithmetic need not be bit-identical.
            EXPECT_LT(worst, 1e-4) << index;
        }
    }
}

// A quick tap of the key: at least one mel frame but no encoder frame, alone or as the longest of a batch.
TEST(MedAsrRun, AudioShorterThanOneEncoderFrameIsTooShort) {
    const std::string path = write_small(SmallModel{});
    RunModel m(path, 2);
    std::filesystem::remove(path);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const auto & hp = static_cast<const murmex::medasr::MedAsrModel *>(m.session->model)->hparams;
    int frames = 1;
    // Tries every length from one mel frame up to the last that yields no encoder frame. Two
    // convolutions of kernel 3 and stride 2 turn 7 mel frames into 3 and then 1, so 7 is where the
    // loop ends.
    while (murmex::medasr::encoder_frames(hp, frames) < 1) {
        const std::vector<float> audio = noise(samples_for(frames), 7);
        SCOPED_TRACE(frames);
        RunLogLines log;
        EXPECT_EQ(murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr),
                  MURMEX_STATUS_INPUT_TOO_SHORT);
        EXPECT_TRUE(log.contains("medasr run: input too short"));
        // Both items have the same short length, so even the longest of the batch yields no
        // encoder frame.
        const float * samples[] = {audio.data(), audio.data()};
        const int counts[] = {static_cast<int>(audio.size()), static_cast<int>(audio.size())};
        EXPECT_EQ(murmex::medasr::run_batch(m.session, samples, counts, 2, murmex_run_params{}),
                  MURMEX_STATUS_INPUT_TOO_SHORT);
        ++frames;
    }
    // Proves that the loop body ran at least once.
    EXPECT_GT(frames, 1);
    // The shortest length that does yield an encoder frame must run, which pins the limit from the
    // other side.
    const std::vector<float> audio = noise(samples_for(frames), 7);
    EXPECT_EQ(murmex_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr), MURMEX_STATUS_OK);
}

// One unusable recording must not spoil the batch: the call returns OK, the good item keeps its
// result, and the bad one carries its own error status with no tokens.
TEST(MedAsrBatch, AFailedFeatureStepRunsTheBatchSerially) {
    const std::string path = write_small(SmallModel{});
    RunModel m(path, 1);
    std::filesystem::remove(path);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const std::vector<float> a = noise(samples_for(200), 3);
    const std::vector<float> short_audio = noise(300, 4); // shorter than one window
    const Single sa = single_run(m.session, a);
    // The second item is first a null pointer with count 0, then real audio of 300 samples, less
    // than the 400-sample window.
    for (const float * second : {static_cast<const float *>(nullptr), short_audio.data()}) {
        const float * samples[] = {a.data(), second};
        const int counts[] = {static_cast<int>(a.size()), second == nullptr ? 0 : 300};
        m.session->batch_results.clear();
        ASSERT_EQ(murmex::medasr::run_batch(m.session, samples, counts, 2, murmex_run_params{}),
                  MURMEX_STATUS_OK);
        ASSERT_EQ(m.session->batch_results.size(), 2u);
        EXPECT_EQ(m.session->batch_results[0].status, MURMEX_STATUS_OK);
        EXPECT_EQ(m.session->batch_results[0].tokens.size(), sa.ids.size());
        EXPECT_EQ(m.session->batch_results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(m.session->batch_results[1].tokens.empty());
    }
}

} // namespace
} // namespace medasr_test
