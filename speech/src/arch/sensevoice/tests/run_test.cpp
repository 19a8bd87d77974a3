// Run rules of the SenseVoice family on the converted small model: CTC collapse, tags and language,
// text normalisation rows, short and long audio, graph shapes, and the batch run.

#include "arch/sensevoice/encode.h"
#include "arch/sensevoice/graph.h"
#include "arch/sensevoice/sensevoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace sensevoice_test {
namespace {

using murmex::sensevoice::SenseVoiceModel;
using murmex::sensevoice::SenseVoiceSession;

// Gathers log text for the checks below. There is one log hook for the whole library and the
// destructor clears it, so two of these must not overlap: the first to go would silence the other.
class RunLogLines {
public:
    RunLogLines() { murmex_log_set(&RunLogLines::keep, this); }
    ~RunLogLines() { murmex_log_set(nullptr, nullptr); }
    RunLogLines(const RunLogLines &) = delete;
    RunLogLines & operator=(const RunLogLines &) = delete;
    bool contains(const std::string & part) const {
        for (const auto & text : lines) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> lines;

private:
    static void keep(int, const char * text, void * self) {
        static_cast<RunLogLines *>(self)->lines.emplace_back(text);
    }
};

// The converted model with a two-thread CPU session. The session is opened only after a successful
// load, and status keeps whichever step failed.
struct RunModel {
    RunModel() {
        murmex_model_load_params load;
        murmex_model_load_params_init(&load);
        load.backend = MURMEX_BACKEND_CPU;
        status = murmex_model_load_file(SENSEVOICE_TEST_DATA "/small.gguf", &load, &model);
        if (status == MURMEX_STATUS_OK) {
            murmex_session_params params;
            murmex_session_params_init(&params);
            params.n_threads = 2;
            status = murmex_session_init(model, &params, &session);
        }
    }
    ~RunModel() {
        // Freed before the model it was opened on.
        murmex_session_free(session);
        murmex_model_free(model);
    }
    SenseVoiceSession & sv() const { return *static_cast<SenseVoiceSession *>(session); }
    const SenseVoiceModel & svm() const { return *static_cast<const SenseVoiceModel *>(model); }
    murmex_model * model = nullptr;
    murmex_session * session = nullptr;
    murmex_status status = MURMEX_STATUS_OK;
};

// Repeatable noise within one build: the same seed gives the same samples. The standard leaves the
// algorithm of normal_distribution open, so the values can differ between libraries, and the tests
// compare runs with each other rather than with stored numbers.
std::vector<float> noise(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> out(static_cast<size_t>(n));
    for (float & x : out) {
        x = dist(gen);
    }
    return out;
}

// Ids of the converted model's pieces: 0 blank, 2..11 the tags, words from 12.
constexpr int32_t en_tag = 3, nospeech_tag = 7, word = 12, word2 = 13;

// Drives the decoder with made-up scores instead of audio, so each row controls exactly which id
// wins in each frame.
TEST(SenseVoiceDecode, GreedyPathTagsAndLanguage) {
    RunModel m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const int vocab = m.svm().hparams.vocab_size;
    struct Case {
        const char * what;
        // The winning id of each frame, before collapsing.
        std::vector<int32_t> argmax;
        const char * language;
        bool keep_tags;
        std::vector<int32_t> ids;
        const char * text;
        // The language expected in the result. It is filled only when none was requested (null or
        // "auto") and the first id is a language tag; a request for "en", a no-speech tag or a
        // leading word leaves it empty.
        const char * detected;
    } cases[] = {
        {"collapse", {0, 5, 5, 0, 5, 7, 7}, nullptr, false, {5, 5, 7}, "", "ja"},
        {"language from the first tag",
         {en_tag, 0, word, word2},
         "auto",
         false,
         {en_tag, word, word2},
         "seven quick",
         "en"},
        {"language asked for", {en_tag, word}, "en", false, {en_tag, word}, "seven", ""},
        {"no-speech tag", {nospeech_tag, word}, nullptr, false, {nospeech_tag, word}, "seven", ""},
        {"first id a word", {word, en_tag}, "", false, {word, en_tag}, "seven", ""},
        {"tags kept", {en_tag, word}, nullptr, true, {en_tag, word}, "<|en|>", "en"},
        {"all blank", {0, 0, 0}, nullptr, false, {}, "", ""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Only the order within a row matters for a greedy path, so the rows need not be real
        // log-probabilities: -0.1 beats -5 everywhere else.
        std::vector<float> lp(c.argmax.size() * vocab, -5.0f);
        for (size_t f = 0; f < c.argmax.size(); ++f) {
            lp[f * vocab + c.argmax[f]] = -0.1f;
        }
        murmex_run_params params;
        murmex_run_params_init(&params);
        params.keep_special_tags = c.keep_tags ? 1 : 0;
        // The session is shared by all rows, so what the previous one left has to go first.
        m.sv().clear_results();
        murmex::sensevoice::ctc_decode(m.sv(), m.svm(), &params, lp.data(), static_cast<int>(c.argmax.size()),
                                       vocab, c.language, 24000);
        // Repeats merge before blanks are dropped: 0 5 5 0 5 7 7 becomes 0 5 0 5 7 and then 5 5 7.
        // The blank in the middle is what keeps the two fives apart.
        EXPECT_EQ(m.sv().ids, c.ids);
        // With tags kept only the start of the text is pinned; without them the whole text must
        // match, as checked next.
        EXPECT_EQ(m.sv().text.substr(0, std::string(c.text).size()), c.text);
        if (!c.keep_tags) {
            EXPECT_EQ(m.sv().text, c.text);
        }
        EXPECT_EQ(m.sv().language, c.detected);
        // Tags count as tokens even when the text leaves them out.
        EXPECT_EQ(m.sv().tokens.size(), c.ids.size());
        // One segment is made even when every frame is blank and the text is empty.
        ASSERT_EQ(m.sv().segments.size(), 1u);
        // 24000 samples at 16 kHz are 1500 ms; the end time comes from the audio length, not from
        // the number of frames.
        EXPECT_EQ(m.sv().segments[0].t1_ms, 1500);
        EXPECT_TRUE(m.sv().has_result);
        // The raw text keeps the tag whether or not the visible text does.
        if (!c.ids.empty() && c.ids[0] == en_tag) {
            EXPECT_NE(m.sv().raw_text.find("<|en|>"), std::string::npos);
        }
    }
}

TEST(SenseVoiceDecode, RequestedLanguageAndTextNormalisationRows) {
    RunModel m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const auto & hp = m.svm().hparams;
    using murmex::sensevoice::language_index;
    EXPECT_EQ(language_index(hp, nullptr), hp.lang_auto);
    EXPECT_EQ(language_index(hp, "en"), hp.lang_en);
    EXPECT_EQ(language_index(hp, "yue"), hp.lang_yue);
    EXPECT_EQ(language_index(hp, "nospeech"), hp.lang_nospeech);
    // An unknown code falls back to automatic detection instead of failing.
    EXPECT_EQ(language_index(hp, "fr"), hp.lang_auto);
    // itn 1 selects the woitn row; 0 and 2 select withitn, so they agree with each other only.
    const std::vector<float> samples = noise(8000, 3);
    std::vector<std::vector<float>> out;
    for (const int itn : {0, 1, 2}) {
        murmex_run_params params;
        murmex_run_params_init(&params);
        params.itn = itn;
        ASSERT_EQ(murmex::sensevoice::run(m.session, samples.data(), 8000, params), MURMEX_STATUS_OK);
        out.push_back(m.sv().log_probs);
    }
    // Exact equality is intended: the same samples and the same prefix row must repeat bit for
    // bit.
    EXPECT_EQ(out[0], out[2]);
    EXPECT_NE(out[0], out[1]);
}

TEST(SenseVoiceRun, ShortAndLongAudio) {
    RunModel m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    murmex_run_params params;
    murmex_run_params_init(&params);
    // One 31 s buffer serves all three lengths; the shorter runs read only its start.
    const std::vector<float> samples = noise(31 * 16000, 5);
    {
        // The inner scope ends this collector before the next one is made, because its destructor
        // clears the shared hook.
        RunLogLines log;
        EXPECT_EQ(murmex::sensevoice::run(m.session, samples.data(), 399, params),
                  MURMEX_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("input too short for kaldi fbank (n_samples=399"));
    }
    // 400 samples is the shortest accepted input. It gives a single feature row, and the four
    // prefix frames bring the output to five rows.
    ASSERT_EQ(murmex::sensevoice::run(m.session, samples.data(), 400, params), MURMEX_STATUS_OK);
    EXPECT_EQ(m.sv().log_probs.size(), static_cast<size_t>(5 * m.svm().hparams.vocab_size));
    EXPECT_TRUE(m.sv().has_result);
    RunLogLines log;
    // Audio over the 30 s window is warned about but still run in full, so the segment ends at
    // 31000 ms.
    ASSERT_EQ(murmex::sensevoice::run(m.session, samples.data(), static_cast<int>(samples.size()), params),
              MURMEX_STATUS_OK);
    EXPECT_TRUE(log.contains("audio is 31.0 s, beyond the ~30 s window"));
    EXPECT_EQ(m.sv().segments.at(0).t1_ms, 31000);
}

TEST(SenseVoiceGraph, NamedLayersMasksAndFlash) {
    using murmex::sensevoice::named_layers;
    using Names = std::vector<std::pair<int, std::string>>;
    const auto names = [](int count, int n) {
        Names out;
        for (const auto & [i, s] : named_layers(count, n)) {
            out.emplace_back(i, s);
        }
        return out;
    };
    // The count leaves out the separately held first layer, so 50 blocks give indices 0 to 48. The
    // middle fits count / 2: 49 / 2 = 24 and 2 / 2 = 1. In the second case index 1 is also the
    // last layer, but it is listed once, as "mid".
    EXPECT_EQ(names(49, 50), (Names{{0, "0"}, {24, "mid"}, {48, "last"}}));
    EXPECT_EQ(names(2, 3), (Names{{0, "0"}, {1, "mid"}}));
    EXPECT_EQ(names(0, 0), Names{});

    RunModel m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    struct Case {
        int frames, batch;
        // Padding alone does not bring masks: a batch of one has no shorter neighbour to hide, so
        // the second row expects none. Only the padded batch of two gets them.
        bool padded, masks;
    } cases[] = {{1, 1, false, false}, {1, 1, true, false}, {6, 2, false, false}, {6, 2, true, true}};
    for (const Case & c : cases) {
        // With no_alloc true the 8 MiB hold tensor and graph descriptions only; the graph is
        // inspected here and never computed.
        ggml_init_params p{8u << 20, nullptr, true};
        ggml_context * ctx = ggml_init(p);
        const auto g = murmex::sensevoice::build_encoder_graph(ctx, m.svm().weights, m.svm().hparams,
                                                               c.frames, c.batch, c.padded);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.attn_mask != nullptr, c.masks);
        EXPECT_EQ(g.conv_mask != nullptr, c.masks);
        // Flash attention is expected exactly in the cases without masks.
        EXPECT_EQ(g.flash, !c.masks);
        // The output is longer than the input by the four prefix frames.
        EXPECT_EQ(g.output->ne[1], c.frames + 4);
        EXPECT_EQ(g.output->ne[2], c.batch);
        ggml_free(ctx);
    }
    RunLogLines log;
    // A null context has to be reported through the log and a null graph, not dereferenced.
    EXPECT_EQ(
        murmex::sensevoice::build_encoder_graph(nullptr, m.svm().weights, m.svm().hparams, 1, 1, false).graph,
        nullptr);
    EXPECT_TRUE(log.contains("sensevoice encoder: invalid arg"));
}

TEST(SenseVoiceBatch, PaddedBatchEqualsSingleRuns) {
    RunModel m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    murmex_run_params params;
    murmex_run_params_init(&params);
    // One 2 s clip among two of 5 s, so the first is padded by more than half of the batch length
    // while the others are not padded.
    const std::vector<std::vector<float>> clips = {noise(2 * 16000, 7), noise(5 * 16000, 8),
                                                   noise(5 * 16000, 9)};
    std::vector<std::vector<float>> single;
    std::vector<std::vector<int32_t>> single_ids;
    for (const auto & c : clips) {
        ASSERT_EQ(murmex::sensevoice::run(m.session, c.data(), static_cast<int>(c.size()), params),
                  MURMEX_STATUS_OK);
        // Copied out because the next run on this session overwrites its buffers.
        single.push_back(m.sv().log_probs);
        single_ids.push_back(m.sv().ids);
    }
    const float * ptrs[] = {clips[0].data(), clips[1].data(), clips[2].data()};
    const int counts[] = {2 * 16000, 5 * 16000, 5 * 16000};
    m.sv().batch_results.clear();
    ASSERT_EQ(murmex::sensevoice::run_batch(m.session, ptrs, counts, 3, params), MURMEX_STATUS_OK);
    ASSERT_EQ(m.sv().batch_results.size(), 3u);
    const size_t vocab = static_cast<size_t>(m.svm().hparams.vocab_size);
    // The second clip is among the longest, so its single-run size is also the size of each block
    // in the padded batch.
    const size_t stride = single[1].size();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto & r = m.sv().batch_results[i];
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(r.tokens.size(), single_ids[i].size());
        for (size_t k = 0; k < r.tokens.size(); ++k) {
            EXPECT_EQ(r.tokens[k].id, single_ids[i][k]);
        }
        // Only as many values as the single run produced are compared; what follows in the block
        // belongs to padding.
        const float * got = m.sv().log_probs.data() + i * stride;
        float worst = 0.0f;
        for (size_t j = 0; j < single[i].size(); ++j) {
            // The error is relative for values above 1 in size and absolute below, so small values
            // do not inflate it. A got of -20.001 against -20 counts as 0.001 / 20 = 5e-5 and
            // passes.
            worst =
                std::max(worst, std::fabs(got[j] - single[i][j]) / std::max(1.0f, std::fabs(single[i][j])));
        }
        EXPECT_LT(worst, 1e-4f);
        // 16 samples make a millisecond at 16 kHz, so 32000 samples end at 2000 ms: the
        // utterance's own length, not the padded one.
        EXPECT_EQ(r.segments.at(0).t1_ms, counts[i] / 16);
    }
    (void)vocab;
}

TEST(SenseVoiceBatch, FallbackAndLongUtteranceWarning) {
    RunModel m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    murmex_run_params params;
    murmex_run_params_init(&params);
    const std::vector<float> clip = noise(16000, 11);
    const float * ptrs[] = {clip.data(), clip.data()};
    // The second utterance has a valid pointer but no samples, which makes it the only one that
    // can fail.
    const int counts[] = {16000, 0};
    m.sv().batch_results.clear();
    // The call as a whole still succeeds. The failure shows only in that utterance's status, so
    // callers have to check each result.
    ASSERT_EQ(murmex::sensevoice::run_batch(m.session, ptrs, counts, 2, params), MURMEX_STATUS_OK);
    ASSERT_EQ(m.sv().batch_results.size(), 2u);
    EXPECT_EQ(m.sv().batch_results[0].status, 0);
    EXPECT_TRUE(m.sv().batch_results[0].has_result);
    EXPECT_EQ(m.sv().batch_results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);

    const std::vector<float> long_clip = noise(40 * 16000, 12);
    const float * both[] = {clip.data(), long_clip.data()};
    const int lengths[] = {16000, 40 * 16000};
    m.sv().batch_results.clear();
    // Created after the first batch, so it sees messages from the second one alone.
    RunLogLines log;
    ASSERT_EQ(murmex::sensevoice::run_batch(m.session, both, lengths, 2, params), MURMEX_STATUS_OK);
    // Utterances are numbered from zero in the warning, and 640000 / 16000 = 40.0 s. The 1 s
    // neighbour must not be named, even though it shares a batch with the long one.
    EXPECT_TRUE(log.contains("utterance 1: audio is 40.0 s"));
    EXPECT_FALSE(log.contains("utterance 0: audio is"));
}

} // namespace
} // namespace sensevoice_test
